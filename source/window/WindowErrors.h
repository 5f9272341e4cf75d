// The window program's error report: the one place where an error that ends
// a handler is shown to the user, and the application object that sends
// every error escaping an event there.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <exception>
#include <string>

namespace quilvane {

// The application's title as derived from the executable's path: the file
// name without its folder, cut at its first period, every letter after the
// first in lower case ("C:\\Apps\\QuilvaneWriter.exe" -> "Quilvanewriter").
QString TitleFromExecutable(const QString& path);

// The title of this run's executable; the caption of the error box.
QString ApplicationTitle();

// The box as Ctrl+C copies it: caption, text and button between rules.
QString BoxAsText(const QMessageBox& box);

// Shows the modal error box over the active window: the message with the
// period rule applied, the application's title as caption, the error icon
// and one OK button; Ctrl+C copies it. Returns when the user closes it.
void ShowErrorBox(const std::string& message);

// Shows the error box for an exception caught at the edge of a handler.
void ReportException(std::exception_ptr error) noexcept;

// Wraps a handler for connect(): an error the handler raises is reported as
// soon as it escapes, so no exception ever unwinds through Qt's signal and
// event code (which is not built to let one pass).
template <class Object>
auto Guarded(Object* object, void (Object::*handler)()) {
    return [object, handler] {
        try {
            (object->*handler)();
        } catch (...) {
            ReportException(std::current_exception());
        }
    };
}

// The application object, of the project's version, with Qt's own texts in
// the language of the user's locale. An error that escapes any other event handler is
// caught here and reported the same way; the event counts as handled and
// the message loop goes on.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quilvane
