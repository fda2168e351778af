/*
 * Builds and inspects Error values, each a shared pointer to a node with a message and, as needed,
 * a cause, joined errors and a typed payload. Wrapping puts a new node in front of the old one,
 * and searches by identity or payload type walk that structure. The system-error functions bring
 * errno and Windows codes to a common wording and, where a counterpart exists, a common code,
 * which the condition tests then read instead of the text.
 */
#include "core/error.h"

#include <cerrno>
#include <cctype>
#include <cstring>
#include <optional>

#include "core/enum_names.h"

namespace cv {

// Copies of an Error share one node, whose address is the identity that is() compares. A node
// holds a single payload, so an error with both a SystemError and a kind needs two nodes, as
// withKind() builds.
struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  std::vector<Error> joined;
  std::shared_ptr<const void> payload;
  std::type_index payloadType = typeid(void);
};

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error Error::wrap(std::string_view prefix) const {
  auto n = std::make_shared<Node>();
  n->message = fmt::format("{}: {}", prefix, node_->message);
  n->cause = *this;
  return Error(std::move(n));
}

Error Error::withCause(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause;
  return Error(std::move(n));
}

Error withText(std::string_view prefix, const Error& cause) {
  return Error::withCause(std::string(prefix) + cause.message(), cause);
}

Error Error::join(std::vector<Error> errors) {
  // A lone error comes back as itself, without an extra node. An empty list gives an error with
  // empty text.
  if (errors.size() == 1) return errors.front();
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) n->message += '\n';
    n->message += errors[i].message();
  }
  n->joined = std::move(errors);
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_->message; }

const Error* Error::cause() const {
  const std::optional<Error>& cause = node_->cause;
  return cause ? &*cause : nullptr;
}

bool Error::is(const Error& target) const {
  // Follows causes in a loop and joined errors by recursion, so a target inside one branch of a
  // join is found too.
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr) {
    if (n == target.node_.get()) return true;
    for (const auto& j : n->joined) {
      if (j.is(target)) return true;
    }
  }
  return false;
}

// Writes into the node itself, so it belongs on the fresh one typed() has just made; on a shared
// node every copy would change.
void Error::setPayload(std::shared_ptr<const void> payload, std::type_index type) {
  node_->payload = std::move(payload);
  node_->payloadType = type;
}

const void* Error::findPayload(std::type_index type) const {
  // The outermost match wins: a node's own payload, then its joined errors in order, then its
  // cause. A kind added by an outer layer hides one further in.
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr) {
    if (n->payload && n->payloadType == type) return n->payload.get();
    for (const auto& j : n->joined) {
      if (const void* p = j.findPayload(type)) return p;
    }
  }
  return nullptr;
}

// Go-style lower-case texts for the common errno values; strerror gives the
// others.
constexpr EnumNames<int, 7> kErrnoTexts{{
    {ENOENT, "no such file or directory"},
    {EEXIST, "file exists"},
    {EACCES, "permission denied"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {ENOSPC, "no space left on device"},
    {ENOTEMPTY, "directory not empty"},
}};

static std::string errnoText(int code) {
  if (auto text = enumName(kErrnoTexts, code); !text.empty()) return std::string(text);
  std::string s = std::strerror(code);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error systemError(std::string_view op, std::string_view path, std::error_code code) {
#ifdef _WIN32
  // The Windows library reports the system's own codes in this category.
  if (code.category() == std::system_category()) return windowsError(op, path, code.value(), code.message());
#endif
  // Outside Windows the system category holds errno values as well, so both categories use the
  // same texts.
  std::string reason;
  if (code.category() == std::generic_category()
#ifndef _WIN32
      || code.category() == std::system_category()
#endif
  ) {
    reason = errnoText(code.value());
  } else {
    reason = code.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text = path.empty() ? fmt::format("{}: {}", op, reason) : fmt::format("{} {}: {}", op, path, reason);
  return Error::typed(SystemError{code, std::string(op), std::string(path)}, std::move(text));
}

Error systemError(std::string_view op, std::string_view path, int errnoValue) {
  return systemError(op, path, std::error_code(errnoValue, std::generic_category()));
}

Error systemError(std::string_view op, int errnoValue) { return systemError(op, "", errnoValue); }

namespace {

// The errno counterpart of the common Windows error codes; 0 for others.
int errnoOfWindowsCode(int code) {
  // A missing file, path, drive or network name becomes ENOENT, so isNotExist() holds for each. 0
  // can mean "no counterpart" because errno constants are positive.
  switch (code) {
    case 2:   // ERROR_FILE_NOT_FOUND
    case 3:   // ERROR_PATH_NOT_FOUND
    case 15:  // ERROR_INVALID_DRIVE
    case 53:  // ERROR_BAD_NETPATH
    case 67:  // ERROR_BAD_NET_NAME
      return ENOENT;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
      return EEXIST;
    case 5:  // ERROR_ACCESS_DENIED
      return EACCES;
    case 267:  // ERROR_DIRECTORY
      return ENOTDIR;
    case 145:  // ERROR_DIR_NOT_EMPTY
      return ENOTEMPTY;
    case 39:   // ERROR_HANDLE_DISK_FULL
    case 112:  // ERROR_DISK_FULL
      return ENOSPC;
    default:
      return 0;
  }
}

// Winsock codes whose POSIX texts callers and users know.
constexpr EnumNames<int, 8> kSocketErrorTexts{{
    {10048, "address already in use"},           // WSAEADDRINUSE
    {10049, "cannot assign requested address"},  // WSAEADDRNOTAVAIL
    {10061, "connection refused"},               // WSAECONNREFUSED
    {10060, "connection timed out"},             // WSAETIMEDOUT
    {10054, "connection reset by peer"},         // WSAECONNRESET
    {10051, "network is unreachable"},           // WSAENETUNREACH
    {10065, "no route to host"},                 // WSAEHOSTUNREACH
    {10013, "permission denied"},                // WSAEACCES
}};

}  // namespace

// Tries the errno counterpart, then the socket table, then the system's sentence. Code 183 reads
// "file exists" and satisfies isExist(); 10061 reads "connection refused" but keeps its number in
// the system category.
Error windowsError(std::string_view op, std::string_view path, int windowsCode, std::string_view systemText) {
  int code = errnoOfWindowsCode(windowsCode);
  std::string text;
  if (code != 0) {
    text = errnoText(code);
  } else if (auto s = enumName(kSocketErrorTexts, windowsCode); !s.empty()) {
    text = s;
  } else {
    text = std::string(systemText);
    // Drops the closing full stop and line break, so that "The pipe is busy." ends a message as
    // "the pipe is busy".
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
      text.pop_back();
    }
    // Also guarantees the first character that the next line changes.
    if (text.empty()) text = fmt::format("windows error {}", windowsCode);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message = path.empty() ? fmt::format("{}: {}", op, text) : fmt::format("{} {}: {}", op, path, text);
  std::error_code ec =
      code != 0 ? std::error_code(code, std::generic_category()) : std::error_code(windowsCode, std::system_category());
  return Error::typed(SystemError{ec, std::string(op), std::string(path)}, std::move(message));
}

ErrorKind errorKind(const Error& e) {
  // An explicit kind takes precedence, even over a full disk deeper in the chain.
  if (const auto* kind = e.as<ErrorKind>()) return *kind;
  // A full disk says so itself, wherever the write was.
  if (const auto* s = e.as<SystemError>(); s && s->code == std::errc::no_space_on_device) {
    return ErrorKind::notEnoughSpace;
  }
  return ErrorKind::internal;
}

Error withKind(ErrorKind kind, const Error& e) {
  if (e.as<ErrorKind>() != nullptr) return e;
  return Error::typed(kind, e.message(), e);
}

bool isNotExist(const Error& e) {
  // Only the first SystemError found is judged. Comparing with std::errc matches by meaning, not
  // by raw number and category.
  const auto* s = e.as<SystemError>();
  return s && s->code == std::errc::no_such_file_or_directory;
}

bool isExist(const Error& e) {
  const auto* s = e.as<SystemError>();
  // A directory that is not empty counts as well, since something is already there.
  return s && (s->code == std::errc::file_exists || s->code == std::errc::directory_not_empty);
}

}  // namespace cv
