// How the window's controls are drawn where the platform's style differs from
// the desktop the window imitates: on top of that style, group boxes without
// a tint of their own and a dotted focus rectangle on the focused button.
#pragma once

class QStyle;
class QWidget;

namespace quilvane {

// The style, one for the whole run of the program.
QStyle* WindowStyle();

// Gives `window` and every control on it the window's style.
void ApplyWindowStyle(QWidget* window);

}  // namespace quilvane
