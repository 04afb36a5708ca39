// Feeds arbitrary bytes to the input decoder as a series of reads, each
// after a delay: every read is one byte of delay in milliseconds, one byte
// of length, then that many bytes. Every key must be one the programs know
// (pasted keys only characters), and whatever came before, once the input
// has been quiet longer than any sequence or paste may wait, nothing is left
// unfinished and a typed "x" gives exactly that key.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zep::InputDecoder decoder;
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
  now += 1000;
  while (auto k = decoder.next_key(zep::InputTime{now})) check(*k);
  if (decoder.deadline() || decoder.in_paste()) std::abort();
  decoder.feed("x", zep::InputTime{now});
  const auto k = decoder.next_key(zep::InputTime{now});
  if (!k || !(*k == zep::Key::character('x')) || decoder.next_key(zep::InputTime{now}))
    std::abort();
  return 0;
}
