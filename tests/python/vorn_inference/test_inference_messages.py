"""Chat messages of the inference stand-in: roles as texts or members, and
text and content items filling each other."""

import pytest
from pydantic import ValidationError

from vorn_inference.schema import LMOutput, Message, MessageRole


def test_roles_are_texts_equal_to_their_values():
    assert [(m.name, m.value) for m in MessageRole] == [("SYSTEM", "system"), ("USER", "user"),
                                                        ("ASSISTANT", "assistant")]
    assert MessageRole.SYSTEM == "system" and MessageRole("user") is MessageRole.USER


@pytest.mark.parametrize(
    "given, role, content, contents",
    [
        ({"role": MessageRole.SYSTEM, "contents": ["a"]}, "system", "a", ["a"]),
        ({"role": "assistant", "contents": ["one", "two"]}, "assistant", "one\ntwo", ["one", "two"]),
        # items that are not texts stay items and add nothing to the text
        ({"role": "user", "contents": ["look", {"image": 1}]}, "user", "look", ["look", {"image": 1}]),
        ({"role": "user", "contents": []}, "user", "", []),
        ({"role": MessageRole.USER, "content": "hi"}, "user", "hi", ["hi"]),
    ],
)
def test_text_and_items_fill_each_other(given, role, content, contents):
    message = Message(**given)
    assert (message.role, message.content, message.contents) == (role, content, contents)
    assert type(message.role) is str


def test_role_shortcuts_and_required_role():
    assert (Message.system("s").role, Message.user("u").contents) == ("system", ["u"])
    with pytest.raises(ValidationError):
        Message(contents=["no role"])


def test_answer_carries_usage_and_finish_details():
    assert (LMOutput(text="t").token_usage, LMOutput(text="t").finish_details) == (None, None)
    answer = LMOutput(text="t", token_usage={"input_tokens": 1}, finish_details={"reason": "stop"})
    assert (answer.token_usage, answer.finish_details) == ({"input_tokens": 1}, {"reason": "stop"})
