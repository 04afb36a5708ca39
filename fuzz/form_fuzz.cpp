// Fuzzes the screen services with arbitrary pictures, values, colour strings
// and keys: a form read and a menu run must end (the headless key script
// runs out) without touching memory outside the grid or the field, and
// every character value must keep its width.
//
// Input: byte 0 picks the value type; then NUL-separated picture, value
// text and colour string; every byte after that is one key.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "platform/forms.h"
#include "platform/headless.h"
#include "platform/interrupt.h"

namespace {

zep::Key key_of(std::uint8_t b) {
  using zep::KeyCode;
  static const KeyCode kCodes[] = {
      KeyCode::enter,     KeyCode::escape, KeyCode::up,  KeyCode::down,    KeyCode::left,
      KeyCode::right,     KeyCode::home,   KeyCode::end, KeyCode::page_up, KeyCode::page_down,
      KeyCode::backspace, KeyCode::del,    KeyCode::tab};
  if (b < sizeof kCodes / sizeof kCodes[0]) return zep::Key{kCodes[b], 0};
  return zep::Key::character(b);
}

std::string_view take(std::string_view& in) {
  const auto nul = in.find('\0');
  const std::string_view part = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view picture = take(in);
  const std::string_view text = take(in);
  const std::string_view colours = take(in);

  zep::HeadlessBackend backend;
  for (char c : in) backend.push(key_of(static_cast<std::uint8_t>(c)));
  zep::Screen screen(backend);
  screen.set_colour(colours);
  zep::Variables vars;
  zep::Value value;
  switch (data[0] % 4) {
    case 0: value = zep::Value::character(std::string(text)); break;
    case 1: value = zep::Value::numeric(static_cast<double>(text.size()) * 7.25 - 100); break;
    case 2: value = zep::Value::boolean(!text.empty()); break;
    default: value = zep::Value::date(std::string(text.substr(0, 8))); break;
  }
  vars.set("V", value);
  vars.set("W", value);
  int conditions = 0;
  zep::Form form(screen, vars, [&](std::string_view) { return ++conditions % 3 != 0; });
  const int row = static_cast<int>(data[0] / 4) % 30 - 2;
  try {
    form.get(row, 70, "V", picture, "c");
    form.get(row + 1, -3, "W", picture);
    form.read();
    zep::Menu menu(screen);
    menu.prompt(row, 75, std::string(text));
    menu.prompt(24, 0, std::string(picture));
    menu.run(static_cast<int>(data[0]) - 100);
  } catch (const zep::ProgramExit&) {
  }
  const zep::Value& after = vars.get("V");
  if (value.type == zep::Type::character && after.type == zep::Type::character &&
      after.text.size() != value.text.size())
    __builtin_trap();
  return 0;
}
