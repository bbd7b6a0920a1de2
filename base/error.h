// Error values shared by every module.
//
// An Error is either empty (success, costs one null pointer) or points at an
// immutable node holding a message and an optional wrapped cause. Identity is
// the node's address: a sentinel made once and copied around compares equal
// to itself wherever it travels, and `Is` walks the cause chain looking for
// it. Messages are never compared.
//
// Errors are cheap to copy and safe to share between threads.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error;

// The node behind a non-empty Error. Subclass it for errors that carry data
// (an errno, a status code) or that answer `Is` in their own way.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // Returns the full message, causes included.
  virtual std::string Message() const = 0;
  // Returns the wrapped cause, or nullptr.
  virtual const Error* Cause() const { return nullptr; }
  // Lets a node match targets other than itself; see Error::Is.
  virtual bool MatchesTarget(const Error& /*target*/) const { return false; }
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // Returns a new error with its own identity.
  static Error New(std::string message);
  // Returns "prefix: <cause message>" with `cause` kept as the cause. An empty
  // cause gives an error whose message is the prefix alone.
  static Error Wrap(std::string prefix, Error cause);
  // Returns an error whose message is exactly `message` and whose cause is
  // `cause` (for callers that format the cause text themselves).
  static Error WithCause(std::string message, Error cause);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // Returns the message; empty for the empty error.
  std::string message() const { return node_ ? node_->Message() : std::string(); }
  // Returns the wrapped cause, empty when there is none.
  Error cause() const;

  // True when this error or any error in its cause chain is `target` (same
  // node), or when a node in the chain claims the target through
  // MatchesTarget. Never true for an empty target.
  bool Is(const Error& target) const;

  // Returns the first node in the chain of dynamic type T, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr && e->node_ != nullptr; e = e->node_->Cause()) {
      if (auto* t = dynamic_cast<const T*>(e->node_.get())) return t;
    }
    return nullptr;
  }

  const ErrorNode* node() const { return node_.get(); }
  bool SameAs(const Error& other) const { return node_ != nullptr && node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A failed system call: "op path: description" (path left out when empty).
class SysErrorNode : public ErrorNode {
 public:
  SysErrorNode(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  int errno_value() const { return errno_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// Returns an error for a failed system call. `err` is an errno value.
Error SysError(std::string op, std::string path, int err);
// Returns the errno of the first system-call error in the chain, or 0.
int ErrnoOf(const Error& e);
// True when the chain holds a system-call error for a missing file.
bool IsNotExist(const Error& e);

// Returns the lower-cased description of an errno value ("no such file or
// directory").
std::string ErrnoText(int err);

// A value or the error that prevented it.
//
// The few calls whose output matters even when they fail (a command's
// output beside its error, an exit status beside a start failure) return a
// plain struct instead: the outputs first, then `base::Error error` last,
// empty on success. The outputs hold what was gathered before a failure;
// callers that want them only on success ignore them then. Each such struct
// says only how it differs.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // Returns the value, or `fallback` when there was an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// Defines `const ::base::Error& name()`, a sentinel made once with `text`
// and never freed (so it stays valid in late static destructors and in
// threads that outlive main). Sentinels are named ErrWhat (ErrCanceled,
// ErrFileTooLarge); the few that the peers' vocabulary names otherwise keep
// that name.
#define BASE_DEFINE_SENTINEL(name, text)                                   \
  const ::base::Error& name() {                                            \
    static const ::base::Error* sentinel_ = new ::base::Error(::base::Error::New(text)); \
    return *sentinel_;                                                     \
  }

#define BASE_PICK_3_(a, b, c, name, ...) name

// RETURN_IF_ERROR(expr): returns the error of `expr` from the enclosing
// function when it is set.
// RETURN_IF_ERROR(expr, "fixed lower-case prefix"): returns it wrapped,
// "prefix: <cause>", with the error kept as the cause.
#define RETURN_IF_ERROR(...) BASE_PICK_3_(__VA_ARGS__, _, RETURN_IF_ERROR_WRAP_, RETURN_IF_ERROR_1_, _)(__VA_ARGS__)
#define RETURN_IF_ERROR_1_(expr)              \
  do {                                        \
    ::base::Error base_err_ = (expr);         \
    if (!base_err_.ok()) return base_err_;    \
  } while (0)
#define RETURN_IF_ERROR_WRAP_(expr, prefix)                                      \
  do {                                                                           \
    ::base::Error base_err_ = (expr);                                            \
    if (!base_err_.ok()) return ::base::Error::Wrap((prefix), std::move(base_err_)); \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): evaluates a Result expression; returns its
// error, or moves its value into `lhs` (which may be a declaration).
// ASSIGN_OR_RETURN(lhs, expr, "prefix"): the error is returned wrapped.
#define ASSIGN_OR_RETURN(...) \
  BASE_PICK_3_(__VA_ARGS__, ASSIGN_OR_RETURN_WRAP_, ASSIGN_OR_RETURN_2_, _, _)(__VA_ARGS__)
#define ASSIGN_OR_RETURN_2_(lhs, expr) ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_res_, __LINE__), lhs, expr, )
#define ASSIGN_OR_RETURN_WRAP_(lhs, expr, prefix) \
  ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_res_, __LINE__), lhs, expr, prefix)
#define ASSIGN_OR_RETURN_IMPL_(res, lhs, expr, ...)                              \
  auto res = (expr);                                                            \
  if (!res.ok()) return ::base::internal::WrapIfPrefixed(res.error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = std::move(res).value()

namespace base::internal {
inline Error WrapIfPrefixed(const Error& e) { return e; }
inline Error WrapIfPrefixed(const Error& e, std::string prefix) { return Error::Wrap(std::move(prefix), e); }
}  // namespace base::internal

#endif  // BASE_ERROR_H_
