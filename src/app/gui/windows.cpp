/*
 * Builds the two windows from the shared layout description. Each control's text, point size,
 * tooltip and rectangle in twips come from layout::Find, are turned into pixels at the screen's
 * logical DPI, and are placed absolutely. Closing either window goes through its Hooks:
 * QueryUnload may refuse, and Unload runs once the close is accepted. The progress dialog keeps a
 * fixed size, keeps its colours while disabled, and sends Escape through close so that the hooks
 * are asked. AppIcon paints the program icon at several sizes.
 */
#include "app/gui/windows.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "app/gui/twips.h"
#include "app/window_layout.h"

namespace lagunor::gui {

namespace {

// "MS Sans Serif" at a point size: the platform's sans-serif face.
QFont SansSerif(double points) {
  // Starting from the system's general font keeps the platform's face; the style hint matters only
  // when no family is found.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(points);
  return font;
}

QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A label of the main window, as the shared description has it.
QLabel* DesignedLabel(QWidget* parent, std::string_view name) {
  const layout::Control& c = layout::Find(layout::kInterface, name);
  auto* label = new QLabel(Text(c.Text), parent);
  label->setTextFormat(Qt::PlainText);
  // Centred labels wrap inside their fixed rectangle, top-aligned, so long text grows downwards
  // rather than sideways.
  if (c.Centred) {
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
  }
  label->setFont(SansSerif(c.Points));
  if (!c.Tooltip.empty()) label->setToolTip(Text(c.Tooltip));
  return label;
}

QPushButton* DesignedButton(QWidget* parent, std::string_view name) {
  const layout::Control& c = layout::Find(layout::kInterface, name);
  auto* button = new QPushButton(Text(c.Text), parent);
  if (!c.Tooltip.empty()) button->setToolTip(Text(c.Tooltip));
  return button;
}

void Place(QWidget* w, const layout::Control& c, double dpi) {
  w->setGeometry(TwipsRect(c.Left, c.Top, c.Width, c.Height, dpi));
}

double LogicalDpi(const QWidget& w) {
  // Before the widget is on a screen, the primary screen is used; with no screen at all, 96 DPI,
  // where 15 twips make one pixel.
  const QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
  return screen ? screen->logicalDotsPerInch() : 96.0;
}

constexpr double kDefaultPoints = layout::kDefaultPoints;

}  // namespace

InterfaceWindow::InterfaceWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle(Text(layout::kInterface.Caption));
  setWindowIcon(AppIcon());
  setFont(SansSerif(kDefaultPoints));

  Label1 = DesignedLabel(this, "Label1");
  Label2 = DesignedLabel(this, "Label2");
  lblNewVersion = DesignedLabel(this, "lblNewVersion");
  cmdGo = DesignedButton(this, "cmdGo");
  lblCommStatus = DesignedLabel(this, "lblCommStatus");
  cmdExit = DesignedButton(this, "cmdExit");
  lblCommPort = DesignedLabel(this, "lblCommPort");

  // The object names must equal the layout's control names: LayOut finds each widget by its name,
  // and a widget whose name differs is never placed.
  Label1->setObjectName("Label1");
  Label2->setObjectName("Label2");
  lblNewVersion->setObjectName("lblNewVersion");
  cmdGo->setObjectName("cmdGo");
  lblCommStatus->setObjectName("lblCommStatus");
  cmdExit->setObjectName("cmdExit");
  lblCommPort->setObjectName("lblCommPort");

  // Tab order: Go (0), then Exit (1); the labels take no focus.
  cmdGo->setAutoDefault(false);
  cmdExit->setAutoDefault(false);
  setTabOrder(cmdGo, cmdExit);
  cmdGo->setFocus();

  LayOut(LogicalDpi(*this));
}

void InterfaceWindow::LayOut(double dpi) {
  // At 96 DPI, 4800 twips give 4800 × 96 / 1440 = 320 pixels; at 144 DPI they give 480. A fixed
  // size also means the user cannot resize the window.
  setFixedSize(TwipsToPixels(layout::kInterface.Width, dpi), TwipsToPixels(layout::kInterface.Height, dpi));
  for (const layout::Control& c : layout::kInterface.Controls) {
    // Only direct children are searched; a layout entry with no matching widget is skipped.
    if (auto* w = findChild<QWidget*>(Text(c.Name), Qt::FindDirectChildrenOnly)) Place(w, c, dpi);
  }
}

void InterfaceWindow::CentreOnScreen() {
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  // For example, a screen 1920 wide starting at 0 and a window 320 wide give x = 0 + (1920 − 320)
  // / 2 = 800.
  move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
}

void InterfaceWindow::closeEvent(QCloseEvent* event) {
  // With no QueryUnload hook set, the close goes ahead.
  if (Hooks.QueryUnload && !Hooks.QueryUnload()) {
    event->ignore();
    return;
  }
  event->accept();
  // Unload runs only after accept, so it runs only for a close that happens.
  if (Hooks.Unload) Hooks.Unload();
}

UploadStatusWindow::UploadStatusWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Text(layout::kUploadStatus.Caption));
  setWindowIcon(AppIcon());
  setFont(SansSerif(kDefaultPoints));
  setWindowModality(Qt::ApplicationModal);
  setSizeGripEnabled(false);
  // No help button, no maximise: a fixed little window.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  // Zero margins and zero spacing keep the client area and the status bar flush, so the dialog's
  // size is theirs added together.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  client_ = new QWidget(this);
  ProgressBar = new QProgressBar(client_);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setTextVisible(false);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setSizeGripEnabled(false);
  layout->addWidget(client_);
  layout->addWidget(StatusBar);

  LayOut(LogicalDpi(*this));
}

void UploadStatusWindow::LayOut(double dpi) {
  // The client area above the status bar; the status bar docks below it.
  client_->setFixedSize(TwipsToPixels(layout::kUploadStatus.Width, dpi),
                        TwipsToPixels(layout::kUploadStatus.Height, dpi));
  Place(ProgressBar, layout::Find(layout::kUploadStatus, "ProgressBar"), dpi);
  // SetFixedSize makes the dialog take the layout's size hint and refuse resizing.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void UploadStatusWindow::HideWindow() {
  // While hiding_ is set, any closeEvent that arrives is accepted without asking the hooks, so a
  // close made by the program cannot be refused.
  hiding_ = true;
  hide();
  hiding_ = false;
}

void UploadStatusWindow::closeEvent(QCloseEvent* event) {
  if (hiding_) {
    event->accept();
    return;
  }
  if (Hooks.QueryUnload && !Hooks.QueryUnload()) {
    event->ignore();
    return;
  }
  event->accept();
  if (Hooks.Unload) Hooks.Unload();
}

void UploadStatusWindow::changeEvent(QEvent* event) {
  // When the dialog becomes disabled (SetProgressEnabled(false)), the active colours are copied
  // into the disabled group, so the window does not turn grey.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) {
    QPalette look = palette();
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
      const auto r = static_cast<QPalette::ColorRole>(role);
      look.setBrush(QPalette::Disabled, r, look.brush(QPalette::Active, r));
    }
    setPalette(look);
  }
  // The base class still gets the event, so Qt's own handling of the change takes place.
  QDialog::changeEvent(event);
}

// Escape reaches here; close sends a closeEvent, so QueryUnload may keep the window open.
void UploadStatusWindow::reject() {
  // Not QDialog::reject(): that hides without asking.
  close();
}

QIcon AppIcon() {
  // The same picture as the installed icon (lagunor-update.svg): a chip with
  // an arrow going into it, on a blue tile.
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawing happens in a 64-unit square scaled to each pixmap, so one set of coordinates serves
    // every size: at 16 the factor is 0.25.
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0xa8));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
    p.setBrush(QColor(0xe8, 0xee, 0xf6));
    p.drawRect(QRectF(16, 32, 32, 20));
    // x = 20, 26, 32, 38, 44: five pins, each drawn once below the chip body and once above it.
    for (int x = 20; x <= 44; x += 6) {
      p.drawRect(QRectF(x - 1.5, 52, 3, 5));
      p.drawRect(QRectF(x - 1.5, 27, 3, 5));
    }
    QPainterPath arrow;
    arrow.moveTo(32, 36);
    arrow.lineTo(45, 22);
    arrow.lineTo(37, 22);
    arrow.lineTo(37, 7);
    arrow.lineTo(27, 7);
    arrow.lineTo(27, 22);
    arrow.lineTo(19, 22);
    arrow.closeSubpath();
    p.setBrush(QColor(0xff, 0xc8, 0x2e));
    p.drawPath(arrow);
    p.end();
    // Each size is added to the one icon, so Qt can pick the pixmap nearest to the size it needs.
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace lagunor::gui
