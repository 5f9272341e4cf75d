#include "WindowFileDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QStringList>

#include <quilvane/ImageFormats.h>

namespace quilvane {

void ConfigureFileDialog(QFileDialog& dialog, FileDialogKind kind) {
    const bool open = kind == FileDialogKind::Open;
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // "all supported formats" first, and chosen, then one entry per format
    // of the table that the dialog is for, named as the table names it, its
    // patterns out of sight: opening lists every format read, saving the
    // bitmap, which the window writes, the bitmap first among them.
    QStringList filters, everything;
    for (const auto& format : RegisteredImageFormats()) {
        if (!open && format->Traits().Writing != RowWriting::InPlace) continue;
        QStringList patterns;
        for (const std::string& extension : format->Extensions())
            patterns << QStringLiteral("*") + QString::fromStdString(extension);
        filters << QString::fromStdString(format->Name()) + QStringLiteral(" (") + patterns.join(QChar(' ')) +
                       QStringLiteral(")");
        everything << patterns;
    }
    everything.removeDuplicates();
    filters.prepend(QStringLiteral("all supported formats (") + everything.join(QChar(' ')) + QStringLiteral(")"));
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.first());
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setDefaultSuffix(QStringLiteral("bmp"));
    if (!open) dialog.setOption(QFileDialog::DontConfirmOverwrite);
}

namespace {

class TPlatformFileDialog final : public TFileDialog {
public:
    explicit TPlatformFileDialog(FileDialogKind kind) : kind_(kind) {}

    bool Execute(QWidget* owner) override {
        // A fresh dialog each time; the name it returned last is what it keeps.
        QFileDialog dialog(owner);
        ConfigureFileDialog(dialog, kind_);
        if (!fileName_.isEmpty()) dialog.selectFile(fileName_);
        if (dialog.exec() != QDialog::Accepted) return false;
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty()) return false;
        fileName_ = QDir::toNativeSeparators(chosen.first());
        return true;
    }

private:
    FileDialogKind kind_;
};

}  // namespace

std::unique_ptr<TFileDialog> MakeFileDialog(FileDialogKind kind) {
    return std::make_unique<TPlatformFileDialog>(kind);
}

}  // namespace quilvane
