// The similarity scores of vector search distances: one home for every back
// end that turns an engine's distance into a score.
#pragma once

namespace vorn::core::similarity {

// The lower clamp keeps a not-a-number value as it is.
inline double clamp_below_zero(double value) { return value < 0 ? 0.0 : value; }

// A cosine distance d (0 for the same direction, 2 for opposite ones) as the
// score (2 - d) / 2, never below zero.
inline double cosine_distance_to_similarity_score(double distance) {
  return clamp_below_zero((2.0 - distance) / 2.0);
}

// The inverse: the cosine distance 2 - 2 s of a score s, never below zero.
inline double similarity_score_to_cosine_distance(double similarity) {
  return clamp_below_zero(2.0 - 2.0 * similarity);
}

}  // namespace vorn::core::similarity
