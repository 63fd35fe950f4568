// The standard-library objects that more than one file of the extension uses,
// declared once. Each is a pyrt::Lazy (imports.hpp): resolved on first use
// and kept. A file names the ones it uses:
//
//   using pyrt::stdlib::json_loads;
//   py::object data = json_loads()(text);
#pragma once

#include "pyrt/imports.hpp"

namespace pyrt::stdlib {

inline Lazy asyncio_CancelledError{"asyncio", "CancelledError"};
inline Lazy asyncio_Lock{"asyncio", "Lock"};
inline Lazy asyncio_sleep{"asyncio", "sleep"};
inline Lazy asyncio_to_thread{"asyncio", "to_thread"};
inline Lazy abc_Mapping{"collections.abc", "Mapping"};
inline Lazy builtins_super{"builtins", "super"};
inline Lazy datetime_datetime{"datetime", "datetime"};
inline Lazy datetime_timezone{"datetime", "timezone"};
inline Lazy functools_partial{"functools", "partial"};
inline Lazy gzip_BadGzipFile{"gzip", "BadGzipFile"};
inline Lazy inspect_Parameter{"inspect", "Parameter"};
inline Lazy inspect_Signature{"inspect", "Signature"};
inline Lazy json_JSONDecodeError{"json", "JSONDecodeError"};
inline Lazy json_dumps{"json", "dumps"};
inline Lazy json_loads{"json", "loads"};
inline Lazy pickle_UnpicklingError{"pickle", "UnpicklingError"};

}  // namespace pyrt::stdlib
