#include "WindowErrors.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QShortcut>
#include <QStyle>
#include <QWidget>
#include <algorithm>

#include "WindowTranslations.h"
#include <quilvane/QuilvaneError.h>
#include <quilvane/Version.h>

namespace quilvane {
namespace {

// The width a window manager's title bar needs to show `caption` whole: the
// caption in the title font, bold as many window managers draw it, and room
// for the window menu's icon and the minimize, maximize and close buttons,
// each about as wide as the title bar is high. Left to itself the box is only
// as wide as its message and OK button, and a short message had its caption
// cut to "Qui…ter".
int CaptionBarWidth(const QString& caption, const QStyle* style) {
    QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    titleFont.setBold(true);
    return QFontMetrics(titleFont).horizontalAdvance(caption) + 4 * style->pixelMetric(QStyle::PM_TitleBarHeight);
}

}  // namespace

QString TitleFromExecutable(const QString& path) {
    // Both separators: the executable's path may come in either form on Windows.
    const qsizetype folderEnd = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    QString name = path.mid(folderEnd + 1);
    const qsizetype period = name.indexOf(u'.');
    if (period >= 0) name.truncate(period);
    if (name.isEmpty()) return name;
    return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle() {
    return TitleFromExecutable(QCoreApplication::applicationFilePath());
}

QString BoxAsText(const QMessageBox& box) {
    const QString rule = QStringLiteral("---------------------------\n");
    return rule + box.windowTitle() + u'\n' + rule + box.text() + u'\n' + rule + QStringLiteral("OK\n") + rule;
}

void ShowErrorBox(const std::string& message) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), QString::fromStdString(MessageForDisplay(message)),
                    QMessageBox::Ok, QApplication::activeWindow());
    // The message may carry text the user typed (the scale); never read it as markup.
    box.setTextFormat(Qt::PlainText);
    // The box takes the width of its widest row; the row of buttons is made
    // at least as wide as the caption needs.
    if (auto* buttons = box.findChild<QDialogButtonBox*>())
        buttons->setMinimumWidth(CaptionBarWidth(box.windowTitle(), box.style()));
    // Ctrl+C copies the box as Windows' message boxes do, on every platform,
    // so the message can be pasted into a report.
    QShortcut copy(QKeySequence::Copy, &box);
    QObject::connect(&copy, &QShortcut::activated, &box, [&box] { QGuiApplication::clipboard()->setText(BoxAsText(box)); });
    box.exec();
}

void ReportException(std::exception_ptr error) noexcept {
    ShowErrorBox(MessageOfException(error));
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The same version as the Windows version block; the name stays the
    // executable's own, from which the title is derived.
    setApplicationVersion(QStringLiteral(QUILVANE_VERSION));
    InstallQtTranslations(*this, QLocale::system());
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportException(std::current_exception());
        return true;
    }
}

}  // namespace quilvane
