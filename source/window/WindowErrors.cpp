#include "WindowErrors.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QShortcut>
#include <QWidget>
#include <algorithm>

#include <quilvane/QuilvaneError.h>
#include <quilvane/Version.h>

namespace quilvane {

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
