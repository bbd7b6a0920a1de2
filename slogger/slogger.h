// The program's log handler: one line per record, as plain text or as a JSON
// object, written to a byte sink (standard error in the program).
//
// Pretty line: "TIME [PROGRAM] LEVEL MESSAGE [key: value, ...]\n"
// JSON line:   {"level":..,"message":..,"properties":{..},"service":..,"time":..}
//
// Thread safety: a calderwynHandler is immutable after construction. Handle
// may be called from any number of threads: formatting runs unlocked, and
// each complete line is written under a lock that the handler shares with
// every handler derived from it, so lines never interleave.
#ifndef SLOGGER_SLOGGER_H_
#define SLOGGER_SLOGGER_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "slogger/logger.h"

namespace slogger {

// The line format. Any value other than FormatJSON formats as pretty text.
enum Format : int {
  FormatPretty = 0,
  FormatJSON = 1,
};

// The format that `name` asks for: FormatJSON for exactly "json", FormatPretty
// for anything else (the empty name included).
Format FormatNamed(std::string_view name);

// Where lines go. Write is called with one complete line at a time, under
// the handler's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `data`; returns the error of the write.
  virtual base::Error Write(std::string_view data) = 0;
};

// A sink over a file descriptor that it does not own. Each line goes out in
// one write(2) call; EINTR and short writes are retried until the line is
// complete or a write fails. `name` names the descriptor in errors
// ("write /dev/stderr: broken pipe").
std::shared_ptr<Sink> NewFdSink(int fd, std::string name);

// Returns "ERROR" (L >= 8), "WARNING" (4..7), "INFO" (0..3), "DEBUG" (-4..-1)
// or "TRACE" (below -4).
std::string levelName(Level level);

// Returns `s` with each CR LF pair, then each remaining LF, then each
// remaining CR replaced by "|||".
std::string stripNewlines(std::string_view s);
// Writes each control character but tab (line breaks are gone by then) as
// \xNN, so that no text of the line drives the terminal it is shown on.
std::string EscapeControls(std::string_view s);

// Returns the program id for an invocation name: its last path element, "/"
// for a name of slashes only, "." for the empty name.
std::string ProgramIDFrom(std::string_view invocation_name);

class calderwynHandler : public Handler {
 public:
  calderwynHandler(std::shared_ptr<Sink> sink, std::shared_ptr<std::mutex> mu, Level level, Format format,
                   std::string program_id, std::vector<Attr> attrs = {}, std::vector<std::string> groups = {});

  bool Enabled(Level level) const override { return level >= level_; }
  // Formats the record; on a formatting error writes nothing and returns it,
  // otherwise returns the error of the write.
  base::Error Handle(const Record& record) override;
  Level level() const override { return level_; }
  // Returns a handler with `attrs` added after this handler's attributes.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  // Returns a handler whose keys are prefixed by `name` + "."; an empty name
  // opens no group (the result behaves like this handler).
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  // The two line formats, each ending in a line feed. formatJSON fails for a
  // float attribute that is not finite.
  std::string formatPretty(const Record& record) const;
  base::Result<std::string> formatJSON(const Record& record) const;

  Format format() const { return format_; }
  const std::string& programID() const { return program_id_; }

 private:
  std::string KeyPrefix() const;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::mutex> mu_;
  Level level_;
  Format format_;
  std::string program_id_;
  std::vector<Attr> attrs_;
  std::vector<std::string> groups_;
};

// The program's logger: pretty lines on standard error at `level`, with the
// program id taken from the process's invocation name.
Logger NewDefault(Level level);
// The same with the invocation name given (for tests).
Logger NewDefault(Level level, std::string_view invocation_name);
// NewDefault in the chosen format.
Logger NewDefaultFormat(Level level, Format format);
// A pretty-format logger on `sink`.
Logger New(std::shared_ptr<Sink> sink, Level level, std::string program_id);
// A logger on `sink` in the chosen format.
Logger NewFormat(std::shared_ptr<Sink> sink, Level level, Format format, std::string program_id);

}  // namespace slogger

#endif  // SLOGGER_SLOGGER_H_
