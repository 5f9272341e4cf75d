// Qt's own texts (the file dialogs, the message box's buttons) in the user's
// language. The window's own texts are written in Russian in the form and
// are not translated.
#pragma once

#include <QCoreApplication>
#include <QLocale>

namespace quilvane {

// Installs Qt's translation of its own texts for `locale` into
// `application`, from Qt's translations folder. Returns false, changing
// nothing, where no translation is installed for it (English needs none).
bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale);

}  // namespace quilvane
