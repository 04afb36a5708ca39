// Feeds arbitrary bytes to the input decoder as a series of reads, each
// after a delay: every read is one byte of delay in milliseconds, one byte
// of length, then that many bytes. Every key must be one the programs know
// (pasted keys only characters), and whatever came before, once the input
// has been quiet longer than any sequence or paste may wait, nothing is left
// unfinished and a typed "x" gives exactly that key. Each input is read as
// UTF-8, as a single-byte locale (ISO-8859-1) and as a multibyte one (GBK).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/input.h"

namespace {

void check(const zep::Key& k) {
  if (k.code == zep::KeyCode::none || k.code > zep::KeyCode::alt_c) std::abort();
  if (k.code != zep::KeyCode::character && (k.ch != 0 || k.pasted)) std::abort();
}

zep::InputCharset latin1() {
  zep::InputCharset c;
  c.utf8 = false;
  for (int b = 0xA0; b <= 0xFF; ++b) c.high[b - 0x80] = static_cast<char32_t>(b);
  return c;
}

zep::InputCharset gbk() {
  zep::InputCharset c;
  c.utf8 = false;
  for (int b = 0x81; b <= 0xFE; ++b) c.lead[b - 0x80] = true;
  c.multibyte = [](std::string_view bytes) {
    using Step = zep::MultibyteChar::Step;
    if (bytes.size() < 2) return zep::MultibyteChar{Step::more};
    const auto t = static_cast<std::uint8_t>(bytes[1]);
    if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE))
      return zep::MultibyteChar{Step::done, 0x4E00};
    return zep::MultibyteChar{Step::invalid};
  };
  return c;
}

void run(const zep::InputCharset& charset, const std::uint8_t* data, std::size_t size) {
  zep::InputDecoder decoder(charset);
  long now = 0;
  std::size_t at = 0;
  while (size - at >= 2) {
    now += data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    at += 2;
    decoder.feed(std::string_view(reinterpret_cast<const char*>(data + at), length),
                 zep::InputTime{now});
    at += length;
    while (auto k = decoder.next_key(zep::InputTime{now})) check(*k);
    if (auto deadline = decoder.deadline(); deadline && *deadline <= zep::InputTime{now})
      std::abort();
  }
  now += zep::InputDecoder::kPasteStall.count() + 1;
  while (auto k = decoder.next_key(zep::InputTime{now})) check(*k);
  if (decoder.deadline() || decoder.in_paste()) std::abort();
  decoder.feed("x", zep::InputTime{now});
  const auto k = decoder.next_key(zep::InputTime{now});
  if (!k || !(*k == zep::Key::character('x')) || decoder.next_key(zep::InputTime{now}))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zep::InputCharset charsets[] = {zep::InputCharset{}, latin1(), gbk()};
  for (const zep::InputCharset& charset : charsets) run(charset, data, size);
  return 0;
}
