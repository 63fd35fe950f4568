#include "vorn_datastore/_support/openbao/session.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pyrt/call.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/exceptions.hpp"

namespace vorn::datastore::openbao {

namespace {

pyrt::Exported& OpenBaoAuthenticationError = vorn::datastore::errors::openbao_authentication_error_class;
using vorn::datastore::handles::core_DebugInfo;
pyrt::Lazy requests_Session{pyrt::optional::requests, "Session"};
pyrt::Lazy requests_RequestException{pyrt::optional::requests, "RequestException"};
pyrt::Lazy requests_HTTPError{pyrt::optional::requests, "HTTPError"};
pyrt::Lazy requests_Timeout{pyrt::optional::requests, "Timeout"};
pyrt::Lazy requests_InvalidHeader{pyrt::optional::requests, "exceptions.InvalidHeader"};
pyrt::Lazy urllib3_HTTPConnection{pyrt::optional::urllib3, "connection.HTTPConnection"};
pyrt::Lazy urllib3_HTTPSConnection{pyrt::optional::urllib3, "connection.HTTPSConnection"};
pyrt::Lazy urllib3_HTTPConnectionPool{pyrt::optional::urllib3, "connectionpool.HTTPConnectionPool"};
pyrt::Lazy urllib3_HTTPSConnectionPool{pyrt::optional::urllib3, "connectionpool.HTTPSConnectionPool"};
pyrt::Lazy urllib_quote{"urllib.parse", "quote"};

constexpr const char* kTokenHeader = "X-Vault-Token";
constexpr const char* kNamespaceHeader = "X-Vault-Namespace";
constexpr const char* kMask = "****";

// --- the deadline of one request ---------------------------------------------------------
//
// requests bounds each wait for the server, not a whole request: a server that
// sends a byte now and then holds a caller for ever. Each request made through
// `send` is watched: the connection it runs on registers its socket with the
// request's watch (the thread's current one), and when the deadline passes a
// native watchdog thread shuts that socket down, which ends the blocked read;
// `send` then raises requests.Timeout. The watchdog keeps a duplicate of the
// socket's descriptor for as long as the watch lasts, so it never touches a
// descriptor that was closed and reused, and it never needs the GIL.

using Clock = std::chrono::steady_clock;

struct Watch {
  Clock::time_point due;
  int fd = -1;  // duplicate of the connection's socket, owned by the watch
  bool expired = false;
};

class Watchdog {
 public:
  static Watchdog& instance() {
    // never destroyed: the thread may wait on it while the process exits
    static Watchdog* dog = [] {
      auto* d = new Watchdog();
      pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                     [] {
                       Watchdog& self = instance();
                       self.watches_.clear();  // the threads that made them are gone
                       self.running_ = false;  // and so is the watchdog thread
                       self.mu_.unlock();
                     });
      return d;
    }();
    return *dog;
  }

  void add(Watch* watch) {
    std::lock_guard<std::mutex> lock(mu_);
    watches_.push_back(watch);
    if (!running_) {
      std::thread(&Watchdog::run, this).detach();
      running_ = true;
    }
    cv_.notify_one();
  }

  void attach(Watch* watch, int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (watch->fd >= 0) ::close(watch->fd);
    watch->fd = ::dup(fd);
    if (watch->expired && watch->fd >= 0) ::shutdown(watch->fd, SHUT_RDWR);
  }

  // Returns whether the deadline passed.
  bool remove(Watch* watch) {
    std::lock_guard<std::mutex> lock(mu_);
    watches_.erase(std::remove(watches_.begin(), watches_.end(), watch), watches_.end());
    if (watch->fd >= 0) ::close(watch->fd);
    watch->fd = -1;
    return watch->expired;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      bool pending = false;
      Clock::time_point next{};
      for (Watch* watch : watches_) {
        if (watch->expired) continue;
        if (watch->due <= now) {
          watch->expired = true;
          if (watch->fd >= 0) ::shutdown(watch->fd, SHUT_RDWR);
        } else if (!pending || watch->due < next) {
          pending = true;
          next = watch->due;
        }
      }
      if (pending)
        cv_.wait_until(lock, next);
      else
        cv_.wait(lock);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Watch*> watches_;
  bool running_ = false;
};

thread_local Watch* current_watch = nullptr;

// Registers `sock` with the request that runs on this thread, if any.
void watch_socket(py::handle sock) {
  if (!current_watch || sock.is_none()) return;
  const int fd = py::cast<int>(sock.attr("fileno")());
  if (fd >= 0) Watchdog::instance().attach(current_watch, fd);
}

// Connection classes whose sockets take part in the watch: a new socket when
// it is made, a kept-alive one when a request starts on it.
py::handle connection_bases[2];

template <int I>
py::object watched_new_conn(py::object self) {
  py::object sock = connection_bases[I].attr("_new_conn")(self);
  watch_socket(sock);
  return sock;
}

template <int I>
py::object watched_request(py::object self, py::args args, py::kwargs kwargs) {
  watch_socket(self.attr("sock"));
  return connection_bases[I].attr("request")(self, *args, **kwargs);
}

struct WatchedPools {
  py::object http;
  py::object https;
};

template <int I>
py::object watched_pool(const char* connection_name, const char* pool_name, py::handle connection_base,
                        py::handle pool_base) {
  connection_bases[I] = connection_base;
  py::object type = py::module_::import("builtins").attr("type");
  py::dict connection_ns;
  connection_ns["__module__"] = "_vorn_native";
  connection_ns["_new_conn"] = pyrt::native_function("_new_conn", &watched_new_conn<I>);
  connection_ns["request"] = pyrt::native_function("request", &watched_request<I>);
  py::object connection = type(connection_name, py::make_tuple(connection_base), connection_ns);
  py::dict pool_ns;
  pool_ns["__module__"] = "_vorn_native";
  pool_ns["ConnectionCls"] = connection;
  return type(pool_name, py::make_tuple(pool_base), pool_ns);
}

const WatchedPools& watched_pools() {
  static const WatchedPools* pools = [] {
    auto* made = new WatchedPools();
    made->http = watched_pool<0>("WatchedHTTPConnection", "WatchedHTTPConnectionPool", urllib3_HTTPConnection(),
                                 urllib3_HTTPConnectionPool());
    made->https = watched_pool<1>("WatchedHTTPSConnection", "WatchedHTTPSConnectionPool",
                                  urllib3_HTTPSConnection(), urllib3_HTTPSConnectionPool());
    return made;
  }();
  return *pools;
}

// Seconds of `timeout`, or a negative number when it is not a number.
double seconds_of(py::handle timeout) {
  if (timeout.is_none() || PyBool_Check(timeout.ptr()) || !PyNumber_Check(timeout.ptr())) return -1.0;
  const double value = PyFloat_AsDouble(timeout.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1.0;
  }
  return std::isfinite(value) ? value : -1.0;
}

// Installs a watch for the request on this thread and removes it on leaving.
class WatchScope {
 public:
  explicit WatchScope(double seconds) : previous_(current_watch) {
    if (seconds < 0) return;
    watch_.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Watchdog::instance().add(&watch_);
    current_watch = &watch_;
    active_ = true;
  }
  ~WatchScope() { finish(); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
  // Ends the watch; whether its deadline passed.
  bool finish() {
    if (!active_) return expired_;
    active_ = false;
    current_watch = previous_;
    expired_ = Watchdog::instance().remove(&watch_);
    return expired_;
  }

 private:
  Watch watch_;
  Watch* previous_;
  bool active_ = false;
  bool expired_ = false;
};

// The token in the forms an error message may show it (as given, as its
// repr, and the repr's escaped inside), longest first. Only an error about
// the header itself quotes the token; in any other message only forms long
// enough to be the token and not some other text are masked.
std::vector<std::string> token_forms(py::handle token, bool header_error) {
  std::vector<std::string> forms;
  if (token.is_none()) return forms;
  const std::string text = pyrt::shown(token);
  const std::string quoted = pyrt::shown_repr(token);
  forms.push_back(text);
  forms.push_back(quoted);
  if (PyUnicode_Check(token.ptr()) && quoted.size() >= 2) forms.push_back(quoted.substr(1, quoted.size() - 2));
  if (PyBytes_Check(token.ptr()) && quoted.size() >= 3) forms.push_back(quoted.substr(2, quoted.size() - 3));
  const std::size_t shortest = header_error ? 1 : 8;
  forms.erase(std::remove_if(forms.begin(), forms.end(), [&](const std::string& f) { return f.size() < shortest; }),
              forms.end());
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

std::string masked(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& form : forms)
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 4))
      text.replace(at, form.size(), kMask);
  return text;
}

}  // namespace

py::handle request_exception() { return requests_RequestException(); }

bool requests_available() { return requests_RequestException.available(); }

py::object open_session(py::handle token, py::handle namespace_) {
  py::object session = requests_Session()();
  py::object headers = session.attr("headers");
  headers[py::str(kTokenHeader)] = token;
  if (!namespace_.is_none()) {
    const int truth = PyObject_IsTrue(namespace_.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 1) headers[py::str(kNamespaceHeader)] = namespace_;
  }
  // the session's connections register with the deadline of their request
  const WatchedPools& pools = watched_pools();
  for (auto item : py::reinterpret_borrow<py::dict>(session.attr("adapters"))) {
    py::dict classes;
    classes["http"] = pools.http;
    classes["https"] = pools.https;
    item.second.attr("poolmanager").attr("pool_classes_by_scheme") = classes;
  }
  return session;
}

py::object send(py::handle session, const char* method, const std::string& url, py::handle timeout,
                py::dict kwargs) {
  kwargs["allow_redirects"] = py::bool_(false);
  kwargs["timeout"] = timeout;
  py::object reply;
  {
    WatchScope watch(seconds_of(timeout));
    const auto late = [&] {
      return "OpenBao did not complete the request within " + pyrt::shown(timeout) + " seconds: " + url;
    };
    try {
      reply = session.attr(pyrt::name<"request">())(method, url, **kwargs);
    } catch (py::error_already_set& e) {
      if (!watch.finish() || !e.matches(requests_RequestException())) throw;
      pyrt::raise_from(requests_Timeout(), late(), e);
    }
    // Cut off at the deadline, a reply may also look whole while it is not
    // (headers ended by the closed connection): it is not used.
    if (watch.finish()) pyrt::raise_(requests_Timeout(), late());
  }
  pyrt::call_method(reply, pyrt::name<"raise_for_status">());  // 4xx and 5xx
  const int status = py::cast<int>(reply.attr("status_code"));
  if (status < 200 || status >= 300) {
    const std::string what = status >= 300 && status < 400 ? " Redirect not followed: " : " Unexpected status: ";
    const std::string message =
        std::to_string(status) + what + pyrt::shown(reply.attr("reason")) + " for url: " + url;
    pyrt::raise_(requests_HTTPError()(message, py::arg("response") = reply));
  }
  return reply;
}

void verify_token(py::handle session, const std::string& base_url, py::handle timeout, py::handle token) {
  py::handle request_error = requests_RequestException();
  try {
    send(session, "GET", base_url + "/v1/auth/token/lookup-self", timeout);
  } catch (py::error_already_set& e) {
    if (!e.matches(request_error)) throw;
    // A token that cannot go into a header is quoted whole in the client's
    // error: no message, and no cause shown in a logged traceback, keeps it.
    const std::vector<std::string> forms = token_forms(token, e.matches(requests_InvalidHeader()));
    const std::string raw = pyrt::shown(e.value());
    const std::string original = masked(raw, forms);
    py::object cause = e.value();
    if (original != raw) {
      try {
        cause = py::type::of(e.value())(original);
      } catch (py::error_already_set&) {
        cause = requests_RequestException()(original);
      }
      if (e.trace()) PyException_SetTraceback(cause.ptr(), e.trace().ptr());
    }
    py::object debug_info = core_DebugInfo()(py::arg("class_name") = "OpenBaoAuthenticationError",
                                        py::arg("error_type") = py::type::of(e.value()).attr("__name__"),
                                        py::arg("original_message") = original);
    py::object error = OpenBaoAuthenticationError()("Failed to authenticate with OpenBao: " + original,
                                                    py::arg("debug_info") = debug_info);
    pyrt::raise_from(error, cause);
  }
}

void verify_or_close(py::handle self, py::handle session) {
  try {
    pyrt::call_method(self, pyrt::name<"_verify_authentication">());
  } catch (py::error_already_set&) {
    // no client results: release the session's connections at once
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* closed = PyObject_CallMethodNoArgs(session.ptr(), pyrt::name<"close">().ptr());
    Py_XDECREF(closed);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    throw;
  }
}

void check_segments(py::handle value, const char* what, bool nested) {
  const std::string text(pyrt::utf8(pyrt::str_of(value), what));
  std::size_t start = 0;
  while (true) {
    const std::size_t end = nested ? text.find('/', start) : std::string::npos;
    const std::string segment = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..")
      throw py::value_error(std::string(what) + " must not contain the path segments '.' or '..'");
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string path_piece(py::handle value, const char* safe) {
  return urllib_quote()(py::str(value), py::arg("safe") = safe).cast<std::string>();
}

std::string text_attr(py::handle self, py::handle name) {
  return std::string(pyrt::utf8(pyrt::str_of(self.attr(name)), pyrt::shown(name)));
}

}  // namespace vorn::datastore::openbao
