// QuilvaneWriter: the program's entry. Starts the application, shows the main
// window and runs the message loop until the window is closed.
#include "Unit1.h"
#include "WindowErrors.h"

int main(int argc, char** argv) {
    // The program reads no command line: Qt sees the program's name alone.
    int applicationArgc = argc > 0 ? 1 : 0;
    char* applicationArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    quilvane::TApplication application(applicationArgc, applicationArgv);

    TwndQuilvane wndQuilvane;
    wndQuilvane.show();
    return application.exec();
}
