// screen.h: the text screen of both programs. One 80x25 grid of
// code-page-437 characters and PC attribute bytes is the single truth; a
// back end shows it (a terminal through curses, or nothing, or a test's
// headless grid) and supplies keys.
//
// Also the PC BIOS video functions (int 10h: 0Fh, 02h, 08h, 09h, page 0) as a
// small layer over the same grid, for the attribute painter of box/.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "platform/here.h"
#include "platform/value.h"

namespace zep {

constexpr int kRows = 25;
constexpr int kCols = 80;

struct Cell {
  std::uint8_t ch = ' ';     // code page 437
  std::uint8_t attr = 0x07;  // bits 0-3 foreground, 4-6 background, 7 blink
  bool operator==(const Cell&) const = default;
};

using Grid = std::array<Cell, kRows * kCols>;

struct Rect {
  int top, left, bottom, right;  // inclusive
};

enum class KeyCode : std::uint8_t {
  none,
  character,  // `ch` holds the code-page-437 byte
  enter,
  escape,
  up,
  down,
  left,
  right,
  home,
  end,
  page_up,
  page_down,
  backspace,
  del,
  tab,
  alt_c,
};

struct Key {
  KeyCode code = KeyCode::none;
  std::uint8_t ch = 0;
  bool pasted = false;  // a character that came inside a bracketed paste
  static Key character(std::uint8_t c) { return Key{KeyCode::character, c}; }
  static Key pasted_character(std::uint8_t c) { return Key{KeyCode::character, c, true}; }
  bool operator==(const Key&) const = default;
};

// Shows the grid and gives keys. Implementations: terminal.h (curses),
// headless.h (tests, and the no-terminal mode that draws nothing).
class Backend {
 public:
  virtual ~Backend() = default;
  // Shows the grid; the hardware cursor at (row, col) when `cursor_visible`.
  virtual void present(const Grid& grid, int cursor_row, int cursor_col, bool cursor_visible) = 0;
  // Waits for a key.
  virtual Key read_key() = 0;
  // A key if one is waiting, without waiting; each key once, in order.
  virtual std::optional<Key> poll_key() = 0;
  // How often long loops may look for keys: a terminal's poll is a system
  // call, so a loop's checks in between cost only a clock read.
  virtual std::chrono::milliseconds poll_every() const { return std::chrono::milliseconds(100); }
  virtual void bell() = 0;
  // 3 for colour, 7 for monochrome.
  virtual int video_mode() const = 0;
  // False for the back end that draws nothing (no terminal).
  virtual bool interactive() const { return true; }
};

// The five colour slots of a colour string.
struct Colours {
  std::uint8_t standard = 0x07;
  std::uint8_t enhanced = 0x70;
  std::uint8_t border = 0x00;
  std::uint8_t background = 0x00;
  std::uint8_t unselected = 0x07;
};

class Screen {
 public:
  explicit Screen(Backend& backend);

  Backend& backend() { return backend_; }

  // All cells blank in the standard colour, cursor at 0, 0. (Pending form
  // fields are dropped by the form service's own clear.)
  void clear(Here here = Here::current());
  // Writes text (code page 437 bytes) through a picture: "!" upper-cases its
  // position, "X" and "9" copy it, output stops where value or picture ends;
  // "@!" upper-cases all; an empty picture writes the text unchanged.
  // Cells off the screen are clipped. The cursor ends after the text.
  void say(int row, int col, std::string_view text, std::string_view picture = {},
           Here here = Here::current());
  // A value through a picture: logicals as "T"/"F", or "Y"/"N" with picture
  // "Y"; numbers right-justified in the width of a "9" picture (10 without);
  // dates as stored.
  void say(int row, int col, const Value& value, std::string_view picture,
           Here here = Here::current());
  // Writes code-page-437 text as it is in the given attribute (the menu's
  // highlight, form fields). Clipped like say; the cursor ends after it.
  void paint(int row, int col, std::string_view text, std::uint8_t attr,
             Here here = Here::current());
  // Box from a box string: characters 1-8 frame clockwise from the top-left
  // corner, a 9th fills the interior, later ones ignored.
  void box(Rect r, std::string_view box_string, Here here = Here::current());
  // Single-line box between two corners; on one row, C4h from col1 to col2.
  void line(int row1, int col1, int row2, int col2, Here here = Here::current());
  // Colour string: "std,enhanced,border,background,unselected", each
  // "fg/bg" of the letters N B G R W (combined), "+" brightens the foreground;
  // an empty slot keeps its colour; other characters are ignored.
  void set_colour(std::string_view colour_string, Here here = Here::current());
  const Colours& colours() const { return colours_; }

  Grid save() const { return grid_; }
  void restore(const Grid& saved);  // the cursor stays

  // Cursor to column 0 of the next row, then the bell.
  void bell();
  // Waits for a key (showing the grid first), type-ahead first. Alt-C is
  // answered here with the "paused..." report; it never reaches the caller.
  Key inkey(Here here = Here::current());
  // The next key typed (showing the grid first), type-ahead first, with
  // nothing answered: Alt-C and pasted keys come as they are. For prompts
  // that take their own keys.
  Key wait_key();
  // Takes every key waiting at the keyboard, without waiting: Alt-C is
  // answered with the pause, any other key is kept, in order, as type-ahead
  // for the next key wait. Traces nothing, so a pause names the statement
  // running; long loops call it through the loop hook (interrupt.h).
  void poll();
  // The Alt-C pause: "proc P line N, paused..." on row 0 for `where` and
  // the continue prompt, then one typed key. Y, y, T or t puts row
  // 0 and the cursor back; any other key ends the program (ProgramExit with
  // status 1 and the report).
  void pause(const Where& where);
  // "  Continue? " on row 0 from column 61 in the standard colour, the
  // cursor after it: the prompt of the pause and of a failure without a
  // report of its own. Writes the grid only (no present).
  void continue_prompt();

  void set_cursor(int row, int col);
  int cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }
  void show_cursor(bool visible);
  bool cursor_visible() const { return cursor_visible_; }
  // Pushes the grid to the back end (once, at the end of a PresentBatch).
  void present();

  // PC BIOS video services on page 0 over the grid.
  int bios_get_mode() const;                                      // 0Fh
  void bios_set_cursor(int row, int col);                         // 02h
  std::uint16_t bios_read_char_attr() const;                      // 08h: attr << 8 | char
  void bios_write_char_attr(std::uint8_t ch, std::uint8_t attr);  // 09h, count 1

  // Reading cells (tests, back ends).
  const Grid& grid() const { return grid_; }
  Cell cell(int row, int col) const;
  std::uint8_t attr(int row, int col) const { return cell(row, col).attr; }
  // `count` cells from (row, col) as UTF-8, code page 437 mapped to Unicode.
  std::string text(int row, int col, int count) const;
  std::string row_text(int row) const { return text(row, 0, kCols); }

 private:
  void put(int row, int col, std::uint8_t ch, std::uint8_t attr);

  Backend& backend_;
  std::deque<Key> type_ahead_;
  Grid grid_{};
  Colours colours_{};
  int cursor_row_ = 0, cursor_col_ = 0;
  bool cursor_visible_ = false;
  int bios_row_ = 0, bios_col_ = 0;
  int present_holds_ = 0;     // PresentBatch scopes alive
  bool present_due_ = false;  // a present was asked for meanwhile
  friend class PresentBatch;
};

// Holds the screen's presents for the scope's life: a run of drawing calls
// (the attribute painter's cell-by-cell BIOS writes) is shown once, when the
// outermost batch ends, and not at all when none presented. No key may be
// waited for inside one. When the scope is left by an exception nothing is
// shown: the failure path draws the screen anew.
class PresentBatch {
 public:
  explicit PresentBatch(Screen& screen);
  ~PresentBatch() noexcept(false);
  PresentBatch(const PresentBatch&) = delete;
  PresentBatch& operator=(const PresentBatch&) = delete;

 private:
  Screen& screen_;
  int exceptions_;
};

// The text say(row, col, value, picture) writes: what the value shows as
// through the picture (also the form service's field text).
std::string format_value(const Value& value, std::string_view picture);

// A picture's parts: "@functions template", "@functions" or "template".
struct Picture {
  std::string_view functions;
  std::string_view mask;
};
Picture split_picture(std::string_view picture);

// Code page 437 to Unicode (0x00 shows as a blank; 0x01-0x1F and 0x7F as
// their glyphs), and back for typed characters (nullopt when unmapped).
char32_t cp437_to_unicode(std::uint8_t c);
std::optional<std::uint8_t> unicode_to_cp437(char32_t u);
std::string cp437_to_utf8(std::string_view cp437);
std::string utf8_to_cp437(std::string_view utf8);  // unmapped characters become '?'

}  // namespace zep
