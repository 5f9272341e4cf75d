#include "WindowTranslations.h"

#include <QLibraryInfo>
#include <QTranslator>

namespace quilvane {

bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale) {
    // Owned by the application, which removes and deletes it with itself.
    auto* translator = new QTranslator(&application);
    // "qtbase" holds the texts of Qt's widgets and dialogs; QTranslator
    // tries the locale's UI languages in turn (ru_RU, then ru).
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace quilvane
