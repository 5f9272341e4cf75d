// The window's two file dialogs behind a small interface, so that tests can
// put scripted dialogs in their place.
#pragma once

#include <QString>
#include <memory>

class QFileDialog;
class QWidget;

namespace quilvane {

class TFileDialog {
public:
    virtual ~TFileDialog() = default;

    // Shows the dialog modally over `owner`, starting from the name it
    // returned last. Returns true when the user confirms a choice; FileName()
    // is then its full path. On cancel FileName() stays as it was.
    virtual bool Execute(QWidget* owner) = 0;

    QString FileName() const { return fileName_; }

protected:
    QString fileName_;
};

enum class FileDialogKind { Open, Save };

// Sets up a dialog as the window's dialogs are: "all supported formats"
// first and chosen, then a filter per format, "BMP" for *.bmp first; default
// suffix bmp, no title or starting folder of its own; the open
// dialog accepts a name that does not exist, the save dialog does not ask
// before an existing file is chosen.
void ConfigureFileDialog(QFileDialog& dialog, FileDialogKind kind);

// The platform's file dialog of that kind.
std::unique_ptr<TFileDialog> MakeFileDialog(FileDialogKind kind);

}  // namespace quilvane
