/*
 * Builds the Windows desktop front end and implements the dialog callbacks the core calls. It
 * creates the main window and the progress window from the layout description, converting twips to
 * pixels at the system DPI. Both window procedures find the FrontEnd through GWLP_USERDATA, which
 * is set at WM_NCCREATE from the creation parameter. Load starts the core and shows the main
 * window. Run pumps host events until EndProgram sets ended_ or the host asks to quit. Go runs one
 * upload and appends its history record, with go_running_ blocking re-entry while the core's waits
 * pump messages.
 */
#include "app/win32/win32_front_end.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

#include "app/window_layout.h"
#include "shell/run_summary.h"

namespace lagunor::win32 {

namespace {

constexpr wchar_t kMainClass[] = L"LagunorInterface";
constexpr wchar_t kProgressClass[] = L"LagunorUploadStatus";

// Converts in two passes: the first call only measures the UTF-16 length, and the second fills a
// string of exactly that size. Empty input returns early, because a zero-length conversion reports
// failure.
std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Line breaks as Windows controls want them.
std::wstring WideLines(const std::string& text) {
  std::wstring out;
  // A carriage return is inserted before every line feed, so "a\nb" becomes "a\r\nb" for
  // MessageBoxW.
  for (wchar_t c : Wide(DisplayLines(text))) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

// The system's DPI (the manifest makes the program DPI aware, so this is the
// real one, not 96).
int SystemDpi() {
  HDC screen = GetDC(nullptr);
  // Falls back to 96 when no screen DC is available or the reported value is not positive.
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// Twips to pixels at 1440 twips per inch, rounded to nearest. For example, 720 twips is
// 720*96/1440 = 48 px at 96 DPI and 72 px at 144 DPI.
int Px(int twips, int dpi) { return static_cast<int>(std::lround(twips * dpi / 1440.0)); }

}  // namespace

// Holds every window handle, the named controls and a font cache. All fonts are deleted only when
// this object is destroyed.
struct FrontEnd::Windows {
  int Dpi = 96;
  HWND Main = nullptr;
  HWND Progress = nullptr;
  HWND ProgressBar = nullptr;
  HWND StatusBar = nullptr;
  HWND Tooltip = nullptr;
  std::map<std::string_view, HWND> Controls;
  std::map<int, HFONT> Fonts;  // by size in tenths of a point... keyed by height
  std::wstring Face;

  HFONT Font(double points) {
    // A negative lfHeight asks GDI for the character height rather than the cell height. For
    // example, 8.25 pt at 96 DPI gives 8.25*96/72 = 11, so the key is -11; 13.5 pt gives -18.
    const int height = -static_cast<int>(std::lround(points * Dpi / 72.0));
    auto it = Fonts.find(height);
    if (it != Fonts.end()) return it->second;
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    // lf is zero-initialised and at most LF_FACESIZE-1 characters are copied, so the face name
    // stays terminated.
    wcsncpy(lf.lfFaceName, Face.c_str(), LF_FACESIZE - 1);
    HFONT f = CreateFontIndirectW(&lf);
    // Point sizes that round to the same pixel height share one HFONT.
    Fonts.emplace(height, f);
    return f;
  }
  // The fonts are freed after ~FrontEnd has destroyed the windows that use them, because w_ is
  // destroyed after the destructor body runs.
  ~Windows() {
    for (auto& [h, f] : Fonts) DeleteObject(f);
  }
};

FrontEnd::FrontEnd(Win32Host& host, SerialPort& port)
    : Core(host, port, watch_), host_(host), w_(std::make_unique<Windows>()) {
  // Registers the progress, status bar and tooltip classes before any of those controls are
  // created.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  w_->Dpi = SystemDpi();
  // "MS Sans Serif" becomes the system's dialog font (the message font).
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  // Uses the system message font's face name, with a fixed dialog face if the query fails.
  w_->Face = SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)
                 ? metrics.lfMessageFont.lfFaceName
                 : L"MS Shell Dlg 2";

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // System colour brushes are given as the colour index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.lpfnWndProc = MainProc;
  wc.lpszClassName = kMainClass;
  // The same class description is registered a second time below, changing only the procedure and
  // the name.
  RegisterClassExW(&wc);
  wc.lpfnWndProc = ProgressProc;
  wc.lpszClassName = kProgressClass;
  RegisterClassExW(&wc);

  const int dpi = w_->Dpi;
  const DWORD main_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // The layout gives the client size; AdjustWindowRectEx widens it to the outer size. For example,
  // 4620x3675 twips at 96 DPI gives a 308x245 px client area.
  RECT r{0, 0, Px(layout::kInterface.Width, dpi), Px(layout::kInterface.Height, dpi)};
  AdjustWindowRectEx(&r, main_style, FALSE, 0);
  // Passing this as the creation parameter lets MainProc store it at WM_NCCREATE.
  w_->Main = CreateWindowExW(0, kMainClass, Wide(layout::kInterface.Caption).c_str(), main_style, CW_USEDEFAULT,
                             CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, this);
  w_->Tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, w_->Main, nullptr, instance, nullptr);

  // The controls, buttons in their tab order (creation order is the tab order).
  std::vector<const layout::Control*> order;
  for (const layout::Control& c : layout::kInterface.Controls) order.push_back(&c);
  // A TabIndex of -1 sorts as 1000, so buttons come first. The stable sort keeps the labels in
  // their declared order. Here that gives cmdGo, cmdExit, then the five labels.
  std::stable_sort(order.begin(), order.end(), [](const layout::Control* a, const layout::Control* b) {
    const int ka = a->TabIndex < 0 ? 1000 : a->TabIndex;
    const int kb = b->TabIndex < 0 ? 1000 : b->TabIndex;
    return ka < kb;
  });
  for (const layout::Control* c : order) {
    const bool button = c->Kind == layout::Kind::Button;
    const DWORD style = WS_CHILD | WS_VISIBLE |
                        (button ? (WS_TABSTOP | BS_PUSHBUTTON)
                                : ((c->Centred ? SS_CENTER : SS_LEFT) | SS_NOPREFIX | SS_NOTIFY));
    HWND h = CreateWindowExW(0, button ? L"BUTTON" : L"STATIC", Wide(c->Text).c_str(), style, Px(c->Left, dpi),
                             Px(c->Top, dpi), Px(c->Width, dpi), Px(c->Height, dpi), w_->Main, nullptr, instance,
                             nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(w_->Font(c->Points)), TRUE);
    // The keys are views into the constexpr layout, whose names have static storage, so they stay
    // valid.
    w_->Controls[c->Name] = h;
    if (!c->Tooltip.empty() && w_->Tooltip) {
      std::wstring tip = Wide(c->Tooltip);
      TOOLINFOW ti{};
      ti.cbSize = sizeof ti;
      ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
      ti.hwnd = w_->Main;
      ti.uId = reinterpret_cast<UINT_PTR>(h);
      ti.lpszText = tip.data();
      SendMessageW(w_->Tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
  }

  // The progress window: its client area above a status bar.
  const DWORD progress_style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  w_->Progress = CreateWindowExW(WS_EX_DLGMODALFRAME, kProgressClass, Wide(layout::kUploadStatus.Caption).c_str(),
                                 progress_style, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, w_->Main, nullptr,
                                 instance, this);
  // Find returns the window's first control for an unknown name.
  const layout::Control& bar = layout::Find(layout::kUploadStatus, "ProgressBar");
  w_->ProgressBar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, Px(bar.Left, dpi),
                                     Px(bar.Top, dpi), Px(bar.Width, dpi), Px(bar.Height, dpi), w_->Progress,
                                     nullptr, instance, nullptr);
  w_->StatusBar = CreateWindowExW(0, STATUSCLASSNAMEW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, w_->Progress,
                                   nullptr, instance, nullptr);
  SendMessageW(w_->StatusBar, WM_SETFONT, reinterpret_cast<WPARAM>(w_->Font(layout::kDefaultPoints)), TRUE);
  RECT sb{};
  GetWindowRect(w_->StatusBar, &sb);
  // The status bar's height is added, because the layout height covers only the area above the
  // bar.
  RECT pr{0, 0, Px(layout::kUploadStatus.Width, dpi), Px(layout::kUploadStatus.Height, dpi) + (sb.bottom - sb.top)};
  AdjustWindowRectEx(&pr, progress_style, FALSE, WS_EX_DLGMODALFRAME);
  SetWindowPos(w_->Progress, nullptr, 0, 0, pr.right - pr.left, pr.bottom - pr.top, SWP_NOMOVE | SWP_NOZORDER);
  // WM_SIZE makes the status bar re-dock itself along the bottom of the resized parent.
  SendMessageW(w_->StatusBar, WM_SIZE, 0, 0);

  // Tab and Enter between the main window's buttons.
  host_.SetMessageFilter([this](MSG& m) {
    // Tab and Enter handling applies only while the main window is enabled. While the progress
    // window is up, the main window is disabled, so messages are dispatched normally.
    if (w_->Main && IsWindowEnabled(w_->Main) && IsDialogMessageW(w_->Main, &m)) return true;
    return false;
  });
}

FrontEnd::~FrontEnd() {
  // The progress window is destroyed first; the main window is its owner.
  if (w_->Progress) DestroyWindow(w_->Progress);
  if (w_->Main) DestroyWindow(w_->Main);
}

StartupResult FrontEnd::Load(const StartupOptions& options) {
  const StartupResult result = Core.Startup.Start(options);
  // Every update saves the instrument's settings first.
  Core.App.BackupBeforeUpdate = true;
  if (result != StartupResult::Ready) return result;
  // Centred on the screen.
  RECT r{};
  GetWindowRect(w_->Main, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  // Centres the window on the primary screen, keeping its size.
  SetWindowPos(w_->Main, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(w_->Main, SW_SHOWNORMAL);
  UpdateWindow(w_->Main);
  SetFocus(w_->Controls["cmdGo"]);
  return result;
}

void FrontEnd::Run() {
  while (!ended_ && !host_.QuitRequested()) host_.WaitForEvents(Host::kNoDeadline);
}

void FrontEnd::Go() {
  // The core's waits pump messages, so a second click on Go can arrive during an upload; it is
  // ignored.
  if (go_running_) return;
  go_running_ = true;
  watch_.Begin(Core);
  const UpdateReport report = Core.Update.Upload();
  RecordInHistory(report);
  go_running_ = false;
  // The last box is answered: the run's summary on the status line.
  if (report.Outcome != UpdateOutcome::NothingToDo) Core.Main.SetCommStatus(SummaryLine(Core.Update.Summary()));
}

// The desktop program has no exit code for an update: the record's is null.
// A history that cannot be written is said on standard error (when there is
// one); the update itself is over and reported.
void FrontEnd::RecordInHistory(const UpdateReport& report) {
  HistoryRecord record = watch_.Record(Core, report);
  record.Program = std::string("lagunor-update ") + LAGUNOR_VERSION;
  // A history write failure is only reported; the update's result stands.
  if (const Done appended = AppendHistory(HistoryPath(Core), record); !appended) {
    std::fprintf(stderr, "lagunor-update: the update is not in the history: %s\n", appended.Reason.c_str());
  }
}

void FrontEnd::EndProgram() {
  if (Core.Progress.Loaded()) Core.Progress.Unload();
  Core.Port.SetPortOpen(false);
  ended_ = true;
  // A routine of the core still on the stack below would keep running.
  if (go_running_ || Core.Search.Running()) ExitProcess(0);
  PostQuitMessage(0);
}

LRESULT CALLBACK FrontEnd::MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages sent before WM_NCCREATE find no pointer yet and go to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  auto* self = reinterpret_cast<FrontEnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED) {
        const HWND from = reinterpret_cast<HWND>(lp);
        if (from == self->w_->Controls["cmdGo"]) self->Go();
        // Exit posts WM_CLOSE, so it takes the same QueryUnload path as the caption's close
        // button.
        if (from == self->w_->Controls["cmdExit"]) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_CLOSE:
      // Returning 0 without DefWindowProcW keeps the default close from destroying the window;
      // only EndProgram ends the program.
      if (self->Core.Main.QueryUnload()) self->EndProgram();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK FrontEnd::ProgressProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  auto* self = reinterpret_cast<FrontEnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == WM_CLOSE) {
    // WM_CLOSE never reaches DefWindowProcW here, so the progress window is never destroyed.
    // ShowProgressWindow and CloseProgressWindow only show and hide it.
    if (self->Core.Progress.QueryUnload()) self->Core.Progress.Unload();
    return 0;
  }
  // Keeps the status bar docked whenever the progress window is resized.
  if (self && msg == WM_SIZE && self->w_->StatusBar) SendMessageW(self->w_->StatusBar, WM_SIZE, 0, 0);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

MsgAnswer FrontEnd::MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                               MsgIcon icon) {
  UINT flags = 0;
  switch (buttons) {
    case MsgButtons::Ok: flags |= MB_OK; break;
    case MsgButtons::YesNo: flags |= MB_YESNO; break;
    case MsgButtons::OkCancel: flags |= MB_OKCANCEL; break;
  }
  switch (icon) {
    case MsgIcon::None: break;
    case MsgIcon::Critical: flags |= MB_ICONERROR; break;
    case MsgIcon::Question: flags |= MB_ICONQUESTION; break;
    case MsgIcon::Exclamation: flags |= MB_ICONWARNING; break;
    case MsgIcon::Information: flags |= MB_ICONINFORMATION; break;
  }
  // Owned by the window the user sees: the progress window while it is up.
  HWND owner = IsWindowVisible(w_->Progress) ? w_->Progress : (IsWindowVisible(w_->Main) ? w_->Main : nullptr);
  const int r = MessageBoxW(owner, WideLines(text).c_str(), Wide(caption).c_str(), flags | MB_SETFOREGROUND);
  switch (r) {
    case IDYES: return MsgAnswer::Yes;
    case IDNO: return MsgAnswer::No;
    case IDCANCEL: return MsgAnswer::Cancel;
    // IDOK and any other return value, including 0 when the box fails, map to Ok.
    default: return MsgAnswer::Ok;
  }
}

void FrontEnd::SetCommStatusText(const std::string& text) {
  SetWindowTextW(w_->Controls["lblCommStatus"], Wide(text).c_str());
}
void FrontEnd::SetCommPortText(const std::string& text) {
  SetWindowTextW(w_->Controls["lblCommPort"], Wide(text).c_str());
}
void FrontEnd::SetButtonsEnabled(bool enabled) {
  EnableWindow(w_->Controls["cmdGo"], enabled);
  EnableWindow(w_->Controls["cmdExit"], enabled);
}
void FrontEnd::SetVersionText(const std::string& text) {
  SetWindowTextW(w_->Controls["lblNewVersion"], Wide(text).c_str());
}
void FrontEnd::SetMainCaption(const std::string& text) { SetWindowTextW(w_->Main, Wide(text).c_str()); }

void FrontEnd::ShowProgressWindow() {
  // Modal: the main window takes no input while the progress window is up.
  RECT m{}, p{};
  GetWindowRect(w_->Main, &m);
  GetWindowRect(w_->Progress, &p);
  const int width = p.right - p.left, height = p.bottom - p.top;
  // Centres the progress window over the main window. For example, a 300 px wide main window at
  // x=100 and a 200 px wide progress window give x = 100 + (300-200)/2 = 150.
  SetWindowPos(w_->Progress, HWND_TOP, m.left + (m.right - m.left - width) / 2,
               m.top + (m.bottom - m.top - height) / 2, 0, 0, SWP_NOSIZE);
  EnableWindow(w_->Main, FALSE);
  ShowWindow(w_->Progress, SW_SHOW);
  UpdateWindow(w_->Progress);
}

void FrontEnd::CloseProgressWindow() {
  // The main window is enabled before the progress window is hidden, so activation can return to
  // it rather than to another application.
  EnableWindow(w_->Main, TRUE);
  ShowWindow(w_->Progress, SW_HIDE);
  SetActiveWindow(w_->Main);
}

void FrontEnd::SetProgressEnabled(bool enabled) { EnableWindow(w_->Progress, enabled); }
void FrontEnd::SetProgressCaption(const std::string& text) { SetWindowTextW(w_->Progress, Wide(text).c_str()); }
void FrontEnd::SetProgressStatusText(const std::string& text) {
  SendMessageW(w_->StatusBar, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
}
void FrontEnd::SetProgressRange(int minimum, int maximum) {
  // PBM_SETRANGE32 takes full 32-bit limits, unlike PBM_SETRANGE's 16-bit pair.
  SendMessageW(w_->ProgressBar, PBM_SETRANGE32, static_cast<WPARAM>(minimum), static_cast<LPARAM>(maximum));
}
void FrontEnd::SetProgressValue(int value) { SendMessageW(w_->ProgressBar, PBM_SETPOS, static_cast<WPARAM>(value), 0); }

}  // namespace lagunor::win32
