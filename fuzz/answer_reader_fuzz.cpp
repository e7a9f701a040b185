// The console answer reader over arbitrary typed bytes, read in chunks of every size. Beyond
// not crashing: an answer is valid UTF-8 without white space, it is never longer than the
// bytes it came from allow, and an answer is never made of bytes beyond the line that it
// started in.

#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "in_memory.hpp"
#include "main/input.hpp"
#include "text/utf8.hpp"

namespace fuzz {

int AnswerReader(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t chunk = TakeChunk(input);
  InputSource source(input, chunk);
  app::AnswerReader reader(source);

  // Each answer comes from the next line.
  for (std::string_view rest = input; !rest.empty();) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    const std::string answer = reader.Next();
    FUZZ_CHECK(utf8::IsValid(answer));
    // Each invalid byte becomes three bytes; valid ones are copied.
    FUZZ_CHECK(answer.size() <= 3 * line.size());
    for (std::string_view a = answer; !a.empty();) {
      const utf8::Decoded d = utf8::DecodeFront(a);
      FUZZ_CHECK(d.valid && !utf8::IsSpace(d.code));
      a.remove_prefix(d.size);
    }
    // A word that is plain valid text is found in its line as it stands.
    if (utf8::IsValid(line)) FUZZ_CHECK(line.find(answer) != std::string_view::npos);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // Past the end of input every answer is empty.
  FUZZ_CHECK(reader.Next().empty());
  FUZZ_CHECK(source.Left() == 0);
  return 0;
}

}  // namespace fuzz
