// terminal.cpp: the curses back end of the screen.
#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/interrupt.h"
#include "platform/terminal_restore.h"

namespace zep {
namespace {

// PC colour number (0-7) to ANSI colour number.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A blocking key wait wakes this often to see whether a signal has come.
constexpr int kKeyPollMs = 100;
// Bytes taken from curses before they go to the decoder together.
constexpr std::size_t kReadChunk = 4096;

bool no_color_requested() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && v[0] != '\0';
}

InputTime clock_now() {
  return std::chrono::duration_cast<InputTime>(std::chrono::steady_clock::now().time_since_epoch());
}

bool codeset_is_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// How the locale reads typed bytes 80h-FFh: UTF-8, or its own set: the
// printable character each byte is alone (none at all in the C locale, whose
// set is ASCII), and in a multibyte locale the bytes that begin a longer one.
InputCharset locale_charset() {
  InputCharset charset;
  if (codeset_is_utf8()) return charset;
  charset.utf8 = false;
  bool multibyte = false;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char c = static_cast<char>(b);
    wchar_t wc = 0;
    std::mbstate_t state{};
    const std::size_t n = std::mbrtowc(&wc, &c, 1, &state);
    if (n == 1 && std::iswprint(static_cast<wint_t>(wc)))
      charset.high[b - 0x80] = static_cast<char32_t>(wc);
    else if (n == static_cast<std::size_t>(-2)) multibyte = charset.lead[b - 0x80] = true;
  }
  if (multibyte)
    charset.multibyte = [](std::string_view bytes) {
      wchar_t wc = 0;
      std::mbstate_t state{};
      const std::size_t n = std::mbrtowc(&wc, bytes.data(), bytes.size(), &state);
      if (n == static_cast<std::size_t>(-2)) return MultibyteChar{MultibyteChar::Step::more};
      if (n != bytes.size()) return MultibyteChar{MultibyteChar::Step::invalid};
      return MultibyteChar{MultibyteChar::Step::done,
                           std::iswprint(static_cast<wint_t>(wc)) ? static_cast<char32_t>(wc) : 0};
    };
  return charset;
}

// A terminfo string as written to the terminal by us, not by tputs: its
// padding ("$<5>") taken out.
std::string without_padding(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '<') {
      const std::size_t end = s.find('>', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string capability(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
  return without_padding(s);
}

// One mode the program sets on the terminal: the bytes that set it, and the
// bytes that undo it. `by_curses`: curses sets it at start-up itself.
struct Mode {
  const char* what;
  bool by_curses;
  std::string set, undo;
};

// Every mode the programs set on the terminal, in the order they are set;
// the restore undoes them in the opposite order (terminal_restore.h). A new
// mode is one more entry here, and the restore, the suspend and the resume
// all follow.
std::vector<Mode> program_modes(bool keypad_on, int rows) {
  std::vector<Mode> modes = {
      {"alternate screen", true, capability("smcup"), capability("rmcup")},
      {"keypad transmit", true, keypad_on ? capability("smkx") : std::string(), capability("rmkx")},
      // The keypad's digit keys send digits or cursor keys as NumLock says.
      {"numeric keypad", false, "\033>", ""},
      {"bracketed paste", false, "\033[?2004h", "\033[?2004l"},
      // Reports an earlier program may have left on; nothing of ours turns them on.
      {"mouse reports off", false,
       "\033[?9l\033[?1000l\033[?1002l\033[?1003l\033[?1005l\033[?1006l\033[?1015l", ""},
      {"focus reports off", false, "\033[?1004l", ""},
      {"cursor hidden", true, capability("civis"), capability("cnorm")},
      {"line drawing, colours, attributes", true, "",
       capability("rmacs") + capability("sgr0") + capability("op")},
  };
  // Without an alternate screen the shell goes on below our last row.
  if (modes[0].undo.empty()) {
    const char* cup = tigetstr("cup");
    if (cup != nullptr && cup != reinterpret_cast<char*>(-1))
      if (const char* to_last = tiparm(cup, rows - 1, 0))
        modes[0].undo = without_padding(to_last) + "\r";
  }
  return modes;
}

// A frame, line or block glyph in the terminal's line-drawing set (double
// lines drawn single, half blocks as the full block); nullptr for others.
const cchar_t* line_drawing(char32_t u) {
  switch (u) {
    case U'│':
    case U'║': return WACS_VLINE;
    case U'─':
    case U'═': return WACS_HLINE;
    case U'┌':
    case U'╔':
    case U'╒':
    case U'╓': return WACS_ULCORNER;
    case U'┐':
    case U'╗':
    case U'╕':
    case U'╖': return WACS_URCORNER;
    case U'└':
    case U'╚':
    case U'╘':
    case U'╙': return WACS_LLCORNER;
    case U'┘':
    case U'╝':
    case U'╛':
    case U'╜': return WACS_LRCORNER;
    case U'├':
    case U'╠':
    case U'╞':
    case U'╟': return WACS_LTEE;
    case U'┤':
    case U'╣':
    case U'╡':
    case U'╢': return WACS_RTEE;
    case U'┬':
    case U'╦':
    case U'╤':
    case U'╥': return WACS_TTEE;
    case U'┴':
    case U'╩':
    case U'╧':
    case U'╨': return WACS_BTEE;
    case U'┼':
    case U'╬':
    case U'╪':
    case U'╫': return WACS_PLUS;
    case U'█':
    case U'▀':
    case U'▄':
    case U'▌':
    case U'▐': return WACS_BLOCK;
    case U'░':
    case U'▒':
    case U'▓': return WACS_CKBOARD;
    default: return nullptr;
  }
}

// Whether the locale's own character set has the character, one cell wide.
bool in_locale(char32_t u) {
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  return std::wcrtomb(bytes, static_cast<wchar_t>(u), &state) != static_cast<std::size_t>(-1) &&
         wcwidth(static_cast<wchar_t>(u)) == 1;
}

}  // namespace

std::optional<TerminalSize> terminal_size(int fd) {
  if (!isatty(fd)) return std::nullopt;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return TerminalSize{ws.ws_row, ws.ws_col};
}

CellLook cell_look(std::uint8_t attr, int video_mode, int colours) {
  CellLook look;
  const int fg = attr & 0x07;
  const bool bright = (attr & 0x08) != 0;
  const int bg = (attr >> 4) & 0x07;
  look.blink = (attr & 0x80) != 0;
  if (video_mode == 7) {
    // As a monochrome adapter shows it: black on black is invisible (the
    // intensity bit does not light it), black on white is reverse video,
    // blue foreground on black is underlined, everything else normal.
    if (fg == 0 && bg == 0) {
      look.invisible = true;
      look.blink = false;
    } else if (fg == 0 && bg == 7) {
      look.reverse = true;
      look.bold = bright;
    } else {
      look.underline = (fg == 1 && bg == 0);
      look.bold = bright;
    }
    return look;
  }
  look.bg = kAnsiOfPc[bg];
  look.fg = kAnsiOfPc[fg];
  if (bright) {
    if (colours >= 16) look.fg += 8;
    else look.bold = true;
  }
  return look;
}

struct TerminalBackend::Impl {
  SCREEN* screen = nullptr;
  FILE* out = nullptr;   // curses' output: a descriptor of its own on the terminal
  bool started = false;  // curses is running and the terminal is taken
  bool active = false;   // and the screen can still be drawn and keys read
  bool utf8 = true;      // the locale's character set is UTF-8
  bool keypad_on = false;
  int mode = 3;
  int colours = 8;
  short pairs[16][8] = {};  // pair number per ANSI (fg, bg); 0 = not yet made
  short next_pair = 1;
  bool pairs_exhausted = false;

  Grid last{};   // the grid last given, for redraws
  Grid shown{};  // what the terminal shows now
  bool shown_valid = false;
  int cursor_row = 0, cursor_col = 0;
  bool cursor_visible = false;
  int curs_state = -1;  // the curs_set state sent last
  bool too_small = false;

  // Every byte from the terminal goes through the decoder; curses only
  // hands them over (keypad off) and reports resizes.
  InputDecoder decoder;
  bool charset_known = false;  // the locale is read at the first key wait
  InputTime drained_at{0};     // when a read last found no byte waiting
  bool failed_read = false;    // the last look failed: once more is a hang-up
  bool alt_c_held = false;     // typed while the screen could not be shown

  short pair_for(int fg, int bg) {
    short& p = pairs[fg & 15][bg & 7];
    if (p != 0 || pairs_exhausted) return p;
    if (next_pair >= COLOR_PAIRS ||
        init_pair(next_pair, static_cast<short>(fg), static_cast<short>(bg)) == ERR) {
      // Out of pairs: the terminal's default colours for the rest.
      pairs_exhausted = true;
      return 0;
    }
    p = next_pair++;
    return p;
  }

  int shown_rows() const { return LINES >= kRows ? kRows : kRows - 1; }

  void draw_cell(int row, int col, Cell cell) {
    const CellLook look = cell_look(cell.attr, mode, colours);
    attr_t a = A_NORMAL;
    if (look.bold) a |= A_BOLD;
    if (look.underline) a |= A_UNDERLINE;
    if (look.reverse) a |= A_REVERSE;
    if (look.blink) a |= A_BLINK;
    short pair = 0;
    if (mode == 3) pair = pair_for(look.fg, look.bg);
    char32_t u = look.invisible ? U' ' : cp437_to_unicode(cell.ch);
    if (u < 0x20 || (u >= 0x7F && u < 0xA0)) u = U' ';  // never a control
    cchar_t cc;
    if (!utf8 && u >= 0x80) {
      if (const cchar_t* line = line_drawing(u)) {
        wchar_t glyph[CCHARW_MAX] = {};
        attr_t line_attr = A_NORMAL;
        short unused_pair = 0;
        getcchar(line, glyph, &line_attr, &unused_pair, nullptr);
        setcchar(&cc, glyph, line_attr | a, pair, nullptr);
        mvadd_wch(row, col, &cc);
        return;
      }
      if (!in_locale(u)) u = U'?';
    }
    wchar_t text[2] = {static_cast<wchar_t>(u), 0};
    setcchar(&cc, text, a, pair, nullptr);
    mvadd_wch(row, col, &cc);  // ERR at the bottom-right cell is harmless
  }

  void set_cursor_state(int state) {
    if (state == curs_state) return;
    curs_set(state);
    curs_state = state;
  }

  void draw() {
    if (too_small) return;
    ScreenOutput writing;
    const int rows = shown_rows();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kCols; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * kCols + c;
        if (!shown_valid || last[i] != shown[i]) draw_cell(r, c, last[i]);
      }
    shown = last;
    shown_valid = true;
    if (cursor_visible && cursor_row >= 0 && cursor_row < rows && cursor_col >= 0 &&
        cursor_col < kCols) {
      move(cursor_row, cursor_col);
      set_cursor_state(1);
    } else {
      set_cursor_state(0);
    }
    refresh();
  }

  // The strings of the one restore and of the resume, for this size.
  void prepare_modes() {
    TerminalModes strings;
    const std::vector<Mode> modes = program_modes(keypad_on, LINES);
    for (const Mode& m : modes) strings.set += m.set;
    for (auto m = modes.rbegin(); m != modes.rend(); ++m) strings.undo += m->undo;
    prepare_terminal_modes(strings);
  }

  // The modes of our own that curses does not set, sent once at start-up.
  void send_own_modes() {
    std::string own;
    for (const Mode& m : program_modes(keypad_on, LINES))
      if (!m.by_curses) own += m.set;
    send_to_terminal(own);
  }

  // After a resume: the terminal shows the shell's screen, or a cleared
  // alternate screen, whatever curses thinks; draw everything again.
  void repaint() {
    ScreenOutput writing;
    vid_attr(A_NORMAL, 0, nullptr);  // the restore reset the attributes
    curs_set(1);                     // the resume hid the cursor; make curses know
    curs_set(0);
    curs_state = 0;
    // The size may have changed while the program was stopped.
    if (const std::optional<TerminalSize> now = terminal_size(STDOUT_FILENO))
      if (now->rows != LINES || now->cols != COLS) resize_term(now->rows, now->cols);
    resized();
  }

  void resized() {
    ScreenOutput writing;
    prepare_modes();
    shown_valid = false;
    erase();
    clearok(curscr, TRUE);
    too_small = LINES < kRows - 1 || COLS < kCols;
    if (too_small) {
      set_cursor_state(0);
      if (LINES > 0 && COLS > 0) mvaddnstr(0, 0, "terminal too small: needs 80x24", COLS);
      refresh();
      return;
    }
    draw();
  }

  // Waits up to `ms` (0: not at all) for bytes from the terminal and gives
  // the decoder all that have come. False when none came.
  bool read_input(int ms) {
    if (!charset_known) {
      decoder.set_charset(locale_charset());
      charset_known = true;
    }
    pollfd terminal{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&terminal, 1, ms);
    // Only a terminal that is really gone is a hang-up. A signal that cuts
    // the wait short (a burst of job-control signals) is not: the key wait
    // handles it and looks again.
    if (ready > 0 && (terminal.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      note_interrupt(SIGHUP);
      return false;
    }
    const bool failed = ready < 0 && errno != EINTR && errno != EAGAIN;
    const bool waiting = ready > 0 && (terminal.revents & POLLIN) != 0;
    // Asked even when nothing is waiting: curses gives a resize this way.
    timeout(0);
    int c = getch();
    if (c == ERR) {
      drained_at = clock_now();
      if (waiting || failed) {
        // Input was there, yet the read gave nothing (end of file, EIO), or
        // the wait itself failed. Once may be a signal at the wrong moment;
        // failing again after the signals are handled (check_interrupt runs
        // before every look) means the terminal is gone.
        if (failed_read) note_interrupt(SIGHUP);
        failed_read = true;
      } else {
        failed_read = false;
      }
      return false;
    }
    failed_read = false;
    // These bytes came after the last look that found none; however late we
    // looked again, that is no pause in the input.
    InputTime since = drained_at;
    std::string bytes;
    for (;;) {
      if (c == KEY_RESIZE) {
        // What came before the resize was typed at the screen as it was.
        decoder.feed(bytes, clock_now(), since);
        since = clock_now();
        bytes.clear();
        if (too_small) drop_hidden_keys();
        resized();
      } else if (c >= 0 && c <= 0xFF) {
        bytes += static_cast<char>(c);
      }
      if (bytes.size() >= kReadChunk) break;
      c = getch();
      if (c == ERR) {
        drained_at = clock_now();
        break;
      }
    }
    decoder.feed(bytes, clock_now(), since);
    return true;
  }

  // The next key to act. While the screen cannot be shown, typed keys would
  // act on a screen no one sees: they are dropped. Alt-C still pauses; its
  // prompt shows once the screen fits.
  std::optional<Key> next_key() {
    if (alt_c_held) {
      alt_c_held = false;
      return Key{KeyCode::alt_c, 0};
    }
    while (std::optional<Key> key = decoder.next_key(drained_at)) {
      if (!too_small || (key->code == KeyCode::alt_c && !key->pasted)) return key;
    }
    return std::nullopt;
  }

  // Before a resize ends a spell of too small a screen: the keys typed
  // during it go, an Alt-C among them is kept.
  void drop_hidden_keys() {
    while (std::optional<Key> key = decoder.next_key(drained_at))
      if (key->code == KeyCode::alt_c && !key->pasted) alt_c_held = true;
  }

  // How long a key wait may sleep: until a signal should be looked for, or
  // until an unfinished sequence's pause is over.
  int wait_ms() const {
    int ms = kKeyPollMs;
    if (auto deadline = decoder.deadline()) {
      const auto left = (*deadline - clock_now()).count() + 1;
      if (left < ms) ms = left < 1 ? 1 : static_cast<int>(left);
    }
    return ms;
  }
};

TerminalBackend::Impl* TerminalBackend::on_terminal_ = nullptr;

void TerminalBackend::repaint_if_resumed() {
  if (!take_repaint_request() || on_terminal_ == nullptr || !on_terminal_->active) return;
  on_terminal_->repaint();
}

TerminalBackend::TerminalBackend() : impl_(std::make_unique<Impl>()) {
  if (std::optional<std::string> problem = terminal_type_problem())
    throw std::runtime_error(*problem);
  // The character type only: numbers are read and written in the C locale's
  // form whatever the user's locale says. A locale that is not installed
  // leaves the C locale, drawn through the line-drawing set.
  std::setlocale(LC_CTYPE, "");
  impl_->utf8 = codeset_is_utf8();
  if (!take_terminal(STDOUT_FILENO)) throw std::runtime_error("standard output is no terminal");
  const int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  impl_->out = out_fd < 0 ? nullptr : fdopen(out_fd, "w");
  if (impl_->out == nullptr) {
    if (out_fd >= 0) ::close(out_fd);
    release_terminal();
    throw std::runtime_error("the terminal cannot be opened for output");
  }
  set_screen_output_fd(out_fd);
  static const bool exit_hook = std::atexit([] { release_terminal(); }) == 0;
  (void)exit_hook;
  ScreenOutput writing;
  // The size is the terminal's own, never LINES and COLUMNS. (curses'
  // use_env(FALSE) would also keep it from following a resize.)
  unsetenv("LINES");
  unsetenv("COLUMNS");
  impl_->screen = newterm(nullptr, impl_->out, stdin);
  if (impl_->screen == nullptr) {
    release_terminal();
    set_screen_output_fd(-1);
    std::fclose(impl_->out);
    throw std::runtime_error("the terminal cannot be started");
  }
  set_term(impl_->screen);
  impl_->started = true;
  impl_->active = true;
  // cbreak rather than raw: Ctrl-C stays a signal and ends the program cleanly.
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  // curses translates no keys: the decoder reads every byte itself.
  keypad(stdscr, FALSE);
  impl_->keypad_on = is_keypad(stdscr);
  // Output flow control off, so Ctrl-S cannot freeze the screen while keys
  // go on acting unseen; curses is told, or it would put it back on resume.
  termios modes{};
  if (tcgetattr(STDOUT_FILENO, &modes) == 0) {
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(STDOUT_FILENO, TCSANOW, &modes);
  }
  def_prog_mode();
  program_modes_in_effect();
  if (has_colors() && !no_color_requested() && start_color() == OK) {
    impl_->mode = 3;
    impl_->colours = COLORS;
  } else {
    impl_->mode = 7;
  }
  impl_->set_cursor_state(0);
  impl_->too_small = LINES < kRows - 1 || COLS < kCols;
  impl_->prepare_modes();
  erase();
  refresh();
  impl_->send_own_modes();
  if (impl_->too_small) impl_->resized();  // the notice, never a blank screen
  on_terminal_ = impl_.get();
  set_resume_hook(&TerminalBackend::repaint_if_resumed);
}

TerminalBackend::~TerminalBackend() { restore(); }

void TerminalBackend::restore() {
  if (!impl_->started) return;
  impl_->started = false;
  impl_->active = false;
  if (on_terminal_ == impl_.get()) {
    on_terminal_ = nullptr;
    set_resume_hook(nullptr);
  }
  release_terminal();
  // curses' own leaving goes nowhere: the terminal is restored already, and
  // its writes and mode changes would only wait on a terminal that reads
  // nothing.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, fileno(impl_->out));
    ::close(null_fd);
  }
  set_screen_output_fd(-1);
  endwin();
  delscreen(impl_->screen);
  impl_->screen = nullptr;
  std::fclose(impl_->out);
  impl_->out = nullptr;
}

TerminalSize TerminalBackend::size() const { return TerminalSize{LINES, COLS}; }

void TerminalBackend::present(const Grid& grid, int cursor_row, int cursor_col,
                              bool cursor_visible) {
  if (screen_output_abandoned()) impl_->active = false;  // nothing reaches the terminal now
  if (!impl_->active) return;
  impl_->last = grid;
  impl_->cursor_row = cursor_row;
  impl_->cursor_col = cursor_col;
  impl_->cursor_visible = cursor_visible;
  impl_->draw();
}

Key TerminalBackend::read_key() {
  for (;;) {
    check_interrupt();
    if (!impl_->active) throw ProgramExit{1};  // no terminal left to ask
    // As of the last look that found no input: a pause is one the terminal
    // made, never one this program took before looking.
    if (auto key = impl_->next_key()) return *key;
    impl_->read_input(impl_->wait_ms());
  }
}

std::optional<Key> TerminalBackend::poll_key() {
  check_interrupt();
  if (!impl_->active) return std::nullopt;
  for (;;) {
    if (auto key = impl_->next_key()) return key;
    if (!impl_->read_input(0)) return impl_->next_key();
  }
}

void TerminalBackend::bell() {
  if (!impl_->active) return;
  ScreenOutput writing;
  beep();
}

int TerminalBackend::video_mode() const { return impl_->mode; }

}  // namespace zep
