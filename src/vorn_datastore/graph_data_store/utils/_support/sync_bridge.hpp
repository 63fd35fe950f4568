// The synchronous entry points of the LlamaIndex model adapters: the
// framework may call them from plain code or from inside a running loop, and
// they run the adapter's coroutine to completion either way.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"

namespace vorn::datastore::llama_index_bridge {

namespace py = pybind11;

// The running loop or None: get_running_loop without the error it raises for None.
inline pyrt::Lazy asyncio_get_running_loop{"asyncio", "_get_running_loop"};
inline pyrt::Lazy asyncio_run{"asyncio", "run"};
inline pyrt::Lazy nest_asyncio_apply{"nest_asyncio", "apply"};

// The coroutine `start(*args, **kwargs)` run to completion. Inside a running
// loop the loop is made re-entrant (nest_asyncio, for the whole process) and
// runs it; with no loop in the thread, asyncio.run does. Only finding no
// running loop leads to asyncio.run: a RuntimeError of the run itself (the
// model's, say) reaches the caller as it is, after one call.
inline py::object run_to_completion(py::handle start, py::handle args, py::handle kwargs) {
  py::object loop = asyncio_get_running_loop()();
  if (loop.is_none()) {
    py::object coroutine = py::reinterpret_borrow<py::object>(start)(*py::reinterpret_borrow<py::tuple>(args),
                                                                     **py::reinterpret_borrow<py::dict>(kwargs));
    return asyncio_run()(coroutine);
  }
  nest_asyncio_apply()();
  py::object run_until_complete = loop.attr("run_until_complete");
  py::object coroutine = py::reinterpret_borrow<py::object>(start)(*py::reinterpret_borrow<py::tuple>(args),
                                                                   **py::reinterpret_borrow<py::dict>(kwargs));
  return run_until_complete(coroutine);
}

}  // namespace vorn::datastore::llama_index_bridge
