/*
 * Builds errors as chains of shared nodes linked through Cause(). Message nodes store their full
 * text when made, while system errors compose theirs from operation, path and errno on request.
 * Is() and ErrnoOf() let callers test an error without parsing its text.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {
namespace {

class MessageNode : public ErrorNode {
 public:
  MessageNode(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  // An empty cause becomes null, which ends the walk in Is().
  const Error* Cause() const override { return cause_.ok() ? nullptr : &cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string message) { return Error(std::make_shared<MessageNode>(std::move(message), Error())); }

Error Error::Wrap(std::string prefix, Error cause) {
  if (cause.ok()) return New(std::move(prefix));
  std::string message = std::move(prefix);
  message += ": ";
  // The text must be read here, before the cause is moved into the node.
  message += cause.message();
  return Error(std::make_shared<MessageNode>(std::move(message), std::move(cause)));
}

// Unlike Wrap, this leaves the cause's text out of the message.
Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<MessageNode>(std::move(message), std::move(cause)));
}

Error Error::cause() const {
  if (node_ == nullptr) return Error();
  const Error* c = node_->Cause();
  return c ? *c : Error();
}

bool Error::Is(const Error& target) const {
  if (target.ok()) return false;
  for (const Error* e = this; e != nullptr && e->node_ != nullptr; e = e->node_->Cause()) {
    if (e->node_ == target.node_) return true;
    // Lets a node match a target that is not in its chain, as NoTimerNode does for
    // ErrDeadlineExceeded().
    if (e->node_->MatchesTarget(target)) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers a leading capital unless another follows: "No such file" becomes "no such file", but
  // "RPC" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SysErrorNode::Message() const {
  std::string m = op_;
  if (!path_.empty()) {
    m += ' ';
    m += path_;
  }
  m += ": ";
  m += ErrnoText(errno_);
  return m;
}

Error SysError(std::string op, std::string path, int err) {
  return Error(std::make_shared<SysErrorNode>(std::move(op), std::move(path), err));
}

// Returns 0 when no SysErrorNode is found, so IsNotExist is then false.
int ErrnoOf(const Error& e) {
  const SysErrorNode* n = e.As<SysErrorNode>();
  return n ? n->errno_value() : 0;
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

}  // namespace base
