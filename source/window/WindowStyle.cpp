#include "WindowStyle.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>
#include <QWidget>

namespace quilvane {
namespace {

// Pixels of a group box's frame at most this opaque are the base style's
// tint of the inside (Fusion's is black at 1 to 4 percent, which turns the
// window's blue (0, 143, 208) into (0, 141, 206)); the frame's own line is
// about 20 percent opaque and its rounded corners 12 percent, less only at
// their outermost specks, which go with the tint.
constexpr int kTintAlpha = 0x18;

// The dotted focus rectangle stands this far inside the button's edges, clear
// of its border and of a one-line caption.
constexpr int kFocusInset = 3;

class TWindowStyle final : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameGroupBox) return DrawGroupBoxFrame(option, painter, widget);
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    // The base style marks a focused button only with an outline in the
    // highlight colour, blue on the blue window and hard to see; the desktop
    // the window imitates draws a dotted rectangle inside the button's face,
    // whether the focus came by keyboard or not.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element == CE_PushButton && (option->state & State_HasFocus))
            DrawDottedRectangle(option->rect.adjusted(kFocusInset, kFocusInset, -kFocusInset, -kFocusInset),
                                option->palette.color(QPalette::ButtonText), painter);
    }

private:
    // The base style's frame with its tint left out, so that the window's
    // own colour shows inside the group box as it does around it.
    void DrawGroupBoxFrame(const QStyleOption* option, QPainter* painter, const QWidget* widget) const {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QImage frame((QSizeF(option->rect.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        frame.setDevicePixelRatio(ratio);
        frame.fill(Qt::transparent);
        {
            QPainter framePainter(&frame);
            framePainter.translate(-option->rect.topLeft());
            QProxyStyle::drawPrimitive(PE_FrameGroupBox, option, &framePainter, widget);
        }
        for (int y = 0; y < frame.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
            for (int x = 0; x < frame.width(); ++x)
                if (qAlpha(line[x]) <= kTintAlpha) line[x] = 0;
        }
        painter->drawImage(option->rect.topLeft(), frame);
    }

    // Every other pixel around `rect`, on a checkerboard so that the corners
    // stay in step.
    static void DrawDottedRectangle(const QRect& rect, const QColor& colour, QPainter* painter) {
        if (rect.width() < 2 || rect.height() < 2) return;
        auto dot = [&](int x, int y) {
            if (((x + y) & 1) == 0) painter->fillRect(QRect(x, y, 1, 1), colour);
        };
        for (int x = rect.left(); x <= rect.right(); ++x) {
            dot(x, rect.top());
            dot(x, rect.bottom());
        }
        for (int y = rect.top() + 1; y < rect.bottom(); ++y) {
            dot(rect.left(), y);
            dot(rect.right(), y);
        }
    }
};

}  // namespace

QStyle* WindowStyle() {
    // Owned by the application, which outlives every window; a widget keeps
    // only a pointer to its style.
    static QPointer<QStyle> style;
    if (!style) {
        style = new TWindowStyle;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

void ApplyWindowStyle(QWidget* window) {
    QStyle* style = WindowStyle();
    window->setStyle(style);
    for (QWidget* control : window->findChildren<QWidget*>()) control->setStyle(style);
}

}  // namespace quilvane
