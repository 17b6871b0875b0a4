#pragma once
// Window geometry is laid out in twips, 1440 to the inch: 15 twips a pixel at
// 96 DPI. Pixels here are Qt's device-independent pixels, scaled with the
// screen's logical DPI.
#include <QRect>
#include <QtMath>

namespace lagunor::gui {

inline int TwipsToPixels(int twips, double logical_dpi) { return qRound(twips * logical_dpi / 1440.0); }

inline QRect TwipsRect(int left, int top, int width, int height, double logical_dpi) {
  return QRect(TwipsToPixels(left, logical_dpi), TwipsToPixels(top, logical_dpi), TwipsToPixels(width, logical_dpi),
               TwipsToPixels(height, logical_dpi));
}

}  // namespace lagunor::gui
