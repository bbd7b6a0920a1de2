// Checks shared by the fuzz targets.
//
// A target states each promise of its reader with FUZZ_CHECK; a promise that
// does not hold prints the condition and traps, so that libFuzzer saves the
// input as a crash.
#ifndef FUZZ_FUZZ_CHECKS_H_
#define FUZZ_FUZZ_CHECKS_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: promise broken: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                               \
    }                                                                                 \
  } while (0)

namespace fuzz {

// The message texts a reader builds without looking at its input, joined so
// that no window spans two of them.
class Vocabulary {
 public:
  Vocabulary() = default;
  explicit Vocabulary(const std::vector<std::string>& texts);
  void Add(std::string_view text);
  bool Holds(std::string_view window) const;

 private:
  std::string text_;
};

// The messages of base/json: every syntax error, both end-of-input errors and
// a type error for each JSON type and each (field, wanted type) pair.
std::vector<std::string> JsonMessages(const std::vector<std::pair<std::string, std::string>>& fields);

// True when `message` repeats `min_len` or more bytes of `input` that are not
// part of `vocabulary`. Digit runs count as one digit on every side, so that
// a line and column number is not taken for an echo.
bool EchoesInput(std::string_view message, std::string_view input, const Vocabulary& vocabulary, size_t min_len = 16);

// True when `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

// The input split at every `sep` byte.
std::vector<std::string> SplitAt(std::string_view input, char sep);

}  // namespace fuzz

#endif  // FUZZ_FUZZ_CHECKS_H_
