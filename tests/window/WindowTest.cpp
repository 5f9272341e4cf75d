// The main window under Qt's offscreen platform: the form's controls and
// their settings, focus and tab order, the browse handlers, the write
// command through the window, and the error box.
#include <QAbstractButton>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <functional>
#include <optional>
#include <set>

#include <quilvane/QuilvaneError.h>
#include <quilvane/Version.h>
#include "TestFiles.h"
#include "Unit1.h"
#include "WindowErrors.h"
#include <quilvane/WriteCommand.h>

using quilvane::testing::Bytes;
using quilvane::testing::TempFolder;

namespace {

const QColor kWindowColour(0, 143, 208);
const QColor kWhite(255, 255, 255);
const QColor kBlack(0, 0, 0);

// The names of the four radio buttons, upper box first.
const QStringList kRadioNames = {"rbReadRGB", "rbReadB", "rbRGB", "rbRGBA"};

// A 3 x 2 height map with a different height at every pixel and distinct
// green and red bytes, so the two layouts and the two formats all differ.
const Bytes kHeights = {10, 60, 200, 90, 0, 255};

// What an error box showed.
struct BoxSeen {
    QString Text;
    QString Caption;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons Buttons;
    Qt::TextFormat Format = Qt::AutoText;
    QString Copied;  // what Ctrl+C put on the clipboard
    int Width = 0;
};

// Runs `action` and answers every modal window that opens meanwhile: a
// message box is recorded and closed with its OK button; any other modal
// window goes to `onOtherModal`.
std::vector<BoxSeen> RunAnsweringBoxes(const std::function<void()>& action,
                                       const std::function<void(QWidget*)>& onOtherModal = {}) {
    std::vector<BoxSeen> boxes;
    int waitedForActivation = 0;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // Shortcuts reach only the active window; on a busy machine the
            // box can be seen a few polls before it is activated.
            if (!box->isActiveWindow() && ++waitedForActivation < 400) return;
            waitedForActivation = 0;
            QGuiApplication::clipboard()->clear();
            QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
            boxes.push_back({box->text(), box->windowTitle(), box->icon(), box->standardButtons(), box->textFormat(),
                             QGuiApplication::clipboard()->text(), box->width()});
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        } else if (onOtherModal) {
            onOtherModal(modal);
        } else {
            modal->close();
        }
    });
    poll.start();
    action();
    poll.stop();
    return boxes;
}

// A dialog that answers as scripted and remembers what it was asked.
class ScriptedDialog : public quilvane::TFileDialog {
public:
    std::optional<QString> Answer;  // confirmed name, or cancel when empty
    int Calls = 0;
    QWidget* Owner = nullptr;

    bool Execute(QWidget* owner) override {
        ++Calls;
        Owner = owner;
        if (!Answer) return false;
        fileName_ = *Answer;
        return true;
    }
};

// The longest run of dots along one row or column of `face`: pixels dark in
// `focused`, not so in `unfocused`, every second pixel, with no such pixel
// between them. The text on a button is dark too, but the same in both.
int LongestDottedRun(const QImage& focused, const QImage& unfocused, const QRect& face) {
    auto isDot = [&](int x, int y) { return qGray(focused.pixel(x, y)) < 96 && qGray(unfocused.pixel(x, y)) >= 96; };
    int longest = 0;
    auto walk = [&](int lines, int length, auto dotAt) {
        for (int line = 0; line < lines; ++line) {
            int run = 0;
            for (int i = 0; i + 1 < length; ++i) {
                const bool dot = dotAt(line, i);
                if (dot && !dotAt(line, i + 1)) {
                    longest = std::max(longest, ++run);
                    ++i;
                } else {
                    run = 0;
                }
            }
        }
    };
    walk(face.height(), face.width(), [&](int row, int i) { return isDot(face.left() + i, face.top() + row); });
    walk(face.width(), face.height(), [&](int column, int i) { return isDot(face.left() + column, face.top() + i); });
    return longest;
}

// Types `text` with a key press and release for each character, as a
// keyboard layout that has the character sends it; QTest::keyClicks takes
// Latin-1 characters only.
void TypeText(QWidget* w, const QString& text) {
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
}

// A one-byte-per-pixel height map of `side` x `side` pixels as a PGM file,
// written row by row: diagonal stripes, so that every row has slopes.
void WriteLargeHeightMap(const std::string& path, int side) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P5\n" << side << ' ' << side << "\n255\n";
    std::string row(static_cast<std::size_t>(side), '\0');
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) row[static_cast<std::size_t>(x)] = static_cast<char>((x + y) * 7);
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

// Remembers the values a progress bar showed each time it was painted, and
// when, on `clock`, it was first painted.
class PaintedValues : public QObject {
public:
    PaintedValues(QProgressBar* bar, const QElapsedTimer& clock) : bar_(bar), clock_(clock) {
        bar->installEventFilter(this);
    }
    std::set<int> Values;
    qint64 FirstPaintMs = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == bar_ && event->type() == QEvent::Paint) {
            if (Values.empty()) FirstPaintMs = clock_.elapsed();
            Values.insert(bar_->value());
        }
        return false;
    }

private:
    QProgressBar* bar_;
    const QElapsedTimer& clock_;
};

// Stands in for a conversion: walks the three stages in turn, each about
// `StageMs` long, telling the report every 5 ms, and stops as the core does
// when the report answers false, `DeafMs` later (a stage that reports
// seldom). Records when, on its clock, the first report answered false.
struct ScriptedConversion {
    int StageMs = 600;
    int DeafMs = 0;
    QElapsedTimer Clock;
    std::atomic<qint64> StoppedAtMs{-1};
    std::atomic<int> Runs{0};

    ScriptedConversion() { Clock.start(); }

    void Run(const quilvane::ProgressReport& report) {
        ++Runs;
        const int steps = StageMs / 5;
        for (auto stage : {quilvane::ProgressStage::Reading, quilvane::ProgressStage::Computing,
                           quilvane::ProgressStage::Writing})
            for (int done = 0; done <= steps; ++done) {
                if (!report(quilvane::ProgressStep{stage, done, steps})) {
                    qint64 expected = -1;
                    StoppedAtMs.compare_exchange_strong(expected, Clock.elapsed());
                    std::this_thread::sleep_for(std::chrono::milliseconds(DeafMs));
                    quilvane::RaiseError(quilvane::kConversionCancelled);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
    }
};

// The resident memory of this process in bytes (Linux), or -1.
qint64 ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = -1;
    if (!(statm >> pages >> resident)) return -1;
    return resident * 4096;
}

// A one-byte-per-pixel height map: `side` × `side` pixels of `height(x, y)`.
void WritePgm(const std::string& path, int side, const std::function<int(int, int)>& height) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P5\n" << side << ' ' << side << "\n255\n";
    std::string row(static_cast<std::size_t>(side), '\0');
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) row[static_cast<std::size_t>(x)] = static_cast<char>(height(x, y));
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

// Turns the wheel over `w` at `at` by `notches` (up is positive).
void TurnWheel(QWidget* w, QPoint at, int notches) {
    QWheelEvent event(QPointF(at), QPointF(w->mapToGlobal(at)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
}

QString Text(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    if (auto* box = qobject_cast<QGroupBox*>(w)) return box->title();
    return QStringLiteral("<no text>");
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TwndQuilvane> window;

    template <class T = QWidget>
    T* Control(const QString& name) {
        T* control = window->findChild<T*>(name);
        if (!control) qFatal("no control %s", qPrintable(name));
        return control;
    }

    void SetInputs(const QString& heightMap, const QString& normalMap, const QString& scale) {
        Control<QLineEdit>("edHeightMapFileName")->setText(heightMap);
        Control<QLineEdit>("edNormalMapFileName")->setText(normalMap);
        Control<QLineEdit>("edScale")->setText(scale);
    }

    // Waits, running the event loop, until the write command the window runs
    // on its own thread has ended and its error box, if any, was closed.
    void WaitForWrite() {
        QVERIFY(QTest::qWaitFor([&] { return !window->Writing(); }, 120000));
    }

    // Clicks the write button with the mouse, waits for the write to end and
    // returns the boxes shown.
    std::vector<BoxSeen> ClickWrite() {
        return RunAnsweringBoxes([&] {
            QTest::mouseClick(Control("btWriteNormalMap"), Qt::LeftButton);
            WaitForWrite();
        });
    }

    // Waits until the preview has taken the inputs' latest change (it
    // follows them after a short rest) and shown its picture or message.
    void WaitForPreview() {
        QVERIFY(window->wndPreview);
        QSignalSpy shown(window->wndPreview.get(), &quilvane::TwndPreview::Shown);
        QVERIFY(shown.wait(20000));
        // A later change may have come while that one was computed.
        QVERIFY(QTest::qWaitFor([&] { return !window->wndPreview->Busy(); }, 20000));
    }

    // A 48 x 48 24-bit bitmap of a dome in the middle.
    static Bytes DomeBitmap() {
        Bytes heights(48 * 48);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x) {
                const double d2 = ((x - 23.5) * (x - 23.5) + (y - 23.5) * (y - 23.5)) / (20.0 * 20.0);
                heights[y * 48 + x] = static_cast<std::uint8_t>(d2 < 1 ? 250 * std::sqrt(1 - d2) : 0);
            }
        return quilvane::testing::MakeHeightBitmap24(48, 48, heights);
    }

    void ShowAndActivate() {
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    // The bytes the core writes for the same inputs.
    static Bytes CoreOutput(const TempFolder& folder, const std::string& heightMap, const std::string& scale,
                            quilvane::SampleLayout layout, quilvane::OutputFormat format,
                            const std::string& separator) {
        quilvane::WriteCommandInputs inputs{heightMap, folder / "core.bmp", scale, layout, format, separator};
        quilvane::WriteCommand(inputs);
        return quilvane::testing::ReadFile(folder / "core.bmp");
    }

private slots:
    void init() { window = std::make_unique<TwndQuilvane>(); }
    void cleanup() { window.reset(); }

    void windowProperties() {
        QCOMPARE(QCoreApplication::applicationVersion(), QString(quilvane::kVersion));
        QCOMPARE(window->objectName(), QString("wndQuilvane"));
        QCOMPARE(window->metaObject()->className(), "TwndQuilvane");
        QCOMPARE(window->windowTitle(), QString("Quilvane writer"));
        QCOMPARE(window->pos(), QPoint(100, 100));
        QCOMPARE(window->size(), QSize(585, 337));
        QCOMPARE(window->minimumSize(), QSize(585, 337));
        QCOMPARE(window->maximumSize(), QSize(585, 337));
        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QCOMPARE(window->palette().color(QPalette::Window), kWindowColour);
        QVERIFY(window->autoFillBackground());
        QCOMPARE(window->font().family(), QString("Liberation Sans"));
        QCOMPARE(window->font().pixelSize(), 16);
        const QIcon icon = window->windowIcon();
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(64, 64)});
        QCOMPARE(icon.pixmap(64, 64).toImage().hasAlphaChannel(), true);
    }

    void controls_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        // clang-format off
        QTest::newRow("lbHeightMapFileName") << "QLabel" << "wndQuilvane" << QRect(8, 8, 188, 18) << "Имя файла карты высот :";
        QTest::newRow("lbNormalMapFileName") << "QLabel" << "wndQuilvane" << QRect(8, 40, 214, 18) << "Имя файла карты нормалей :";
        QTest::newRow("lbScale") << "QLabel" << "wndQuilvane" << QRect(8, 72, 171, 18) << "Масштаб :";
        QTest::newRow("edHeightMapFileName") << "QLineEdit" << "wndQuilvane" << QRect(232, 8, 265, 24) << "";
        QTest::newRow("edNormalMapFileName") << "QLineEdit" << "wndQuilvane" << QRect(232, 40, 265, 24) << "";
        QTest::newRow("edScale") << "QLineEdit" << "wndQuilvane" << QRect(232, 72, 265, 24) << "1";
        QTest::newRow("btOpenHeightMapFile") << "QPushButton" << "wndQuilvane" << QRect(504, 8, 75, 25) << "Открыть";
        QTest::newRow("btOpenNormalMapFile") << "QPushButton" << "wndQuilvane" << QRect(504, 40, 75, 25) << "Открыть";
        QTest::newRow("gbReadRGBorB") << "QGroupBox" << "wndQuilvane" << QRect(8, 112, 569, 81) << "";
        QTest::newRow("lbReadRGBorB") << "QLabel" << "gbReadRGBorB" << QRect(8, 8, 268, 18) << "Считывать изображение в формате:";
        QTest::newRow("rbReadRGB") << "QRadioButton" << "gbReadRGBorB" << QRect(8, 32, 113, 17) << "RGB";
        QTest::newRow("rbReadB") << "QRadioButton" << "gbReadRGBorB" << QRect(8, 56, 113, 17) << "Один байт";
        QTest::newRow("GroupBox1") << "QGroupBox" << "wndQuilvane" << QRect(8, 208, 569, 81) << "";
        QTest::newRow("lbWriteRGBorRGBA") << "QLabel" << "GroupBox1" << QRect(8, 8, 295, 18) << "Записывать карту нормалей в формате:";
        QTest::newRow("rbRGB") << "QRadioButton" << "GroupBox1" << QRect(8, 32, 113, 17) << "RGB";
        QTest::newRow("rbRGBA") << "QRadioButton" << "GroupBox1" << QRect(8, 56, 337, 17) << "RGBA - в альфа канал записывать высоту";
        QTest::newRow("btWriteNormalMap") << "QPushButton" << "wndQuilvane" << QRect(232, 304, 265, 25) << "Записать карту нормалей";
        // clang-format on
    }

    void controls() {
        QFETCH(QString, kind);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QWidget* control = Control(QTest::currentDataTag());
        QCOMPARE(QString(control->metaObject()->className()), kind);
        QCOMPARE(control->parentWidget()->objectName(), parent);
        QCOMPARE(control->geometry(), geometry);
        QCOMPARE(Text(control), text);
        // Every control uses the window's font: "Liberation Sans", 16 pixels.
        QCOMPARE(control->font().family(), QString("Liberation Sans"));
        QCOMPARE(control->font().pixelSize(), 16);
        // A label shows its whole text within its stored width.
        if (auto* label = qobject_cast<QLabel*>(control))
            QVERIFY2(QFontMetricsF(label->font()).horizontalAdvance(text) <= geometry.width(), qPrintable(text));
    }

    // Colours by role: the texts white on the window colour, the buttons'
    // text black, the edits frameless, white, with text in the window colour.
    void colours_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QPalette::ColorRole>("role");
        QTest::addColumn<QColor>("colour");
        for (const char* label : {"lbHeightMapFileName", "lbNormalMapFileName", "lbScale", "lbReadRGBorB", "lbWriteRGBorRGBA"}) {
            QTest::addRow("%s text", label) << label << QPalette::WindowText << kWhite;
            QTest::addRow("%s background", label) << label << QPalette::Window << kWindowColour;
        }
        for (const char* edit : {"edHeightMapFileName", "edNormalMapFileName", "edScale"}) {
            QTest::addRow("%s text", edit) << edit << QPalette::Text << kWindowColour;
            QTest::addRow("%s background", edit) << edit << QPalette::Base << kWhite;
        }
        for (const char* button : {"btOpenHeightMapFile", "btOpenNormalMapFile", "btWriteNormalMap"})
            QTest::addRow("%s text", button) << button << QPalette::ButtonText << kBlack;
        for (const QString& radio : kRadioNames)
            QTest::addRow("%s text", qPrintable(radio)) << radio << QPalette::WindowText << kWhite;
        for (const char* box : {"gbReadRGBorB", "GroupBox1"})
            QTest::addRow("%s background", box) << box << QPalette::Window << kWindowColour;
    }

    void colours() {
        QFETCH(QString, control);
        QFETCH(QPalette::ColorRole, role);
        QFETCH(QColor, colour);
        QWidget* w = Control(control);
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            QCOMPARE(w->palette().color(group, role), colour);
        if (auto* edit = qobject_cast<QLineEdit*>(w)) QVERIFY(!edit->hasFrame());
    }

    // Inside its frame a group box shows the window's own colour, as the
    // window does around it, not a shade of it.
    void groupBoxesShowWindowColour_data() {
        QTest::addColumn<QString>("box");
        QTest::newRow("gbReadRGBorB") << "gbReadRGBorB";
        QTest::newRow("GroupBox1") << "GroupBox1";
    }

    void groupBoxesShowWindowColour() {
        QFETCH(QString, box);
        const QImage shown = window->grab().toImage();
        QWidget* group = Control(box);
        // Right of the box's label and radio buttons, clear of its frame.
        QRect inside(0, 10, group->width(), group->height() - 20);
        for (QWidget* child : group->findChildren<QWidget*>())
            inside.setLeft(std::max(inside.left(), child->geometry().right() + 8));
        inside.setRight(group->width() - 10);
        QVERIFY(inside.width() > 100);
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QPoint at = group->mapTo(window.get(), QPoint(x, y));
                const QColor seen(shown.pixel(at));
                if (seen != kWindowColour)
                    QFAIL(qPrintable(QString("(%1, %2) is %3").arg(at.x()).arg(at.y()).arg(seen.name())));
            }
    }

    // The focused button is marked by a dotted rectangle inside its face,
    // dark on the light face, where the blue window would swallow a blue one.
    void focusedButtonIsMarked_data() {
        QTest::addColumn<QString>("button");
        for (const char* button : {"btWriteNormalMap", "btOpenHeightMapFile", "btOpenNormalMapFile"})
            QTest::newRow(button) << button;
    }

    void focusedButtonIsMarked() {
        QFETCH(QString, button);
        ShowAndActivate();
        QWidget* target = Control(button);
        target->setFocus(Qt::TabFocusReason);
        QVERIFY(target->hasFocus());
        const QImage focused = target->grab().toImage();
        Control("edScale")->setFocus(Qt::TabFocusReason);
        QVERIFY(!target->hasFocus());
        const QImage unfocused = target->grab().toImage();
        QVERIFY(focused != unfocused);
        const QRect face = target->rect().adjusted(2, 2, -2, -2);
        // Dots along the face's length: across the button, not a stray pixel of the text.
        QVERIFY2(LongestDottedRun(focused, unfocused, face) >= face.width() / 4,
                 qPrintable(QString("longest dotted run %1").arg(LongestDottedRun(focused, unfocused, face))));
    }

    void defaults() {
        QCOMPARE(Control<QLineEdit>("edHeightMapFileName")->text(), QString());
        QCOMPARE(Control<QLineEdit>("edNormalMapFileName")->text(), QString());
        QCOMPARE(Control<QLineEdit>("edScale")->text(), QString("1"));
        QVERIFY(Control<QRadioButton>("rbReadRGB")->isChecked());
        QVERIFY(!Control<QRadioButton>("rbReadB")->isChecked());
        QVERIFY(Control<QRadioButton>("rbRGB")->isChecked());
        QVERIFY(!Control<QRadioButton>("rbRGBA")->isChecked());
        // No control starts disabled.
        for (QWidget* w : window->findChildren<QWidget*>()) QVERIFY(w->isEnabled());
    }

    void tabOrderAndFocus() {
        // The focus chain as stored: the order Tab walks, radio buttons included.
        const QStringList chain = {"btWriteNormalMap", "edHeightMapFileName", "edScale", "edNormalMapFileName",
                                   "btOpenHeightMapFile", "btOpenNormalMapFile", "rbRGB", "rbRGBA", "rbReadRGB", "rbReadB"};
        QStringList walked;
        QWidget* w = Control("btWriteNormalMap");
        do {
            if (w->focusPolicy() & Qt::TabFocus) walked << w->objectName();
            w = w->nextInFocusChain();
        } while (w != Control("btWriteNormalMap"));
        QCOMPARE(walked, chain);

        // Real Tab presses from the initial focus: into each box once, onto its checked button.
        ShowAndActivate();
        QCOMPARE(QApplication::focusWidget(), Control("btWriteNormalMap"));
        const QStringList visits = {"edHeightMapFileName", "edScale", "edNormalMapFileName", "btOpenHeightMapFile",
                                    "btOpenNormalMapFile", "rbRGB", "rbReadRGB", "btWriteNormalMap"};
        for (const QString& next : visits) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), next);
        }
        // Within a box the arrow keys move to the lower button and check it.
        Control<QRadioButton>("rbReadRGB")->setFocus();
        QTest::keyClick(Control("rbReadRGB"), Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString("rbReadB"));
        QVERIFY(Control<QRadioButton>("rbReadB")->isChecked());
        QVERIFY(Control<QRadioButton>("rbRGB")->isChecked());
    }

    // Clicking radio buttons in turn; each click clears the other button of its own box only.
    void radioExclusivity_data() {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QList<bool>>("checked");  // rbReadRGB, rbReadB, rbRGB, rbRGBA
        QTest::newRow("read one byte") << QStringList{"rbReadB"} << QList<bool>{false, true, true, false};
        QTest::newRow("write RGBA") << QStringList{"rbRGBA"} << QList<bool>{true, false, false, true};
        QTest::newRow("both lower") << QStringList{"rbReadB", "rbRGBA"} << QList<bool>{false, true, false, true};
        QTest::newRow("back up") << QStringList{"rbReadB", "rbRGBA", "rbReadRGB"} << QList<bool>{true, false, false, true};
        QTest::newRow("checked again") << QStringList{"rbRGB", "rbRGB"} << QList<bool>{true, false, true, false};
    }

    void radioExclusivity() {
        QFETCH(QStringList, clicks);
        QFETCH(QList<bool>, checked);
        window->show();
        for (const QString& name : clicks) QTest::mouseClick(Control(name), Qt::LeftButton);
        for (int i = 0; i < kRadioNames.size(); ++i)
            QVERIFY2(Control<QRadioButton>(kRadioNames[i])->isChecked() == checked[i], qPrintable(kRadioNames[i]));
    }

    // Fixed size: the window refuses another size. (Maximizing is up to the
    // window manager, which the offscreen platform lacks; the X server test
    // checks the size hints and the missing maximize button it reads.)
    void cannotBeResized() {
        ShowAndActivate();
        window->resize(800, 600);
        QCOMPARE(window->size(), QSize(585, 337));
        window->setGeometry(100, 100, 300, 200);
        QCOMPARE(window->size(), QSize(585, 337));
    }

    void readingOrder() {
        const QStringList edits = {"edHeightMapFileName", "edNormalMapFileName", "edScale"};
        window->ApplyReadingOrder(true);
        for (const QString& e : edits) QCOMPARE(Control(e)->layoutDirection(), Qt::RightToLeft);
        QCOMPARE(Control("lbScale")->layoutDirection(), Qt::LeftToRight);
        window->ApplyReadingOrder(false);
        for (const QString& e : edits) QCOMPARE(Control(e)->layoutDirection(), Qt::LeftToRight);
        // A left-to-right system leaves them as ordinary fields from the start.
        if (QLocale::system().textDirection() == Qt::LeftToRight) {
            TwndQuilvane fresh;
            QCOMPARE(fresh.findChild<QWidget*>("edScale")->layoutDirection(), Qt::LeftToRight);
        }
    }

    // The browse buttons with scripted dialogs: confirm puts the full path
    // in the field, cancel keeps what was typed; the field's text never goes
    // to the dialog.
    void browse_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("openDialog");
        QTest::addColumn<QString>("answer");  // empty: cancel
        QTest::addColumn<QString>("expected");
        QTest::newRow("open confirmed") << "btOpenHeightMapFile" << "edHeightMapFileName" << true
                                        << "/data/maps/rock.bmp" << "/data/maps/rock.bmp";
        QTest::newRow("open cancelled") << "btOpenHeightMapFile" << "edHeightMapFileName" << true << ""
                                        << "typed.bmp";
        QTest::newRow("save confirmed") << "btOpenNormalMapFile" << "edNormalMapFileName" << false
                                        << "/data/out/rock_n.bmp" << "/data/out/rock_n.bmp";
        QTest::newRow("save cancelled") << "btOpenNormalMapFile" << "edNormalMapFileName" << false << ""
                                        << "typed.bmp";
    }

    void browse() {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(bool, openDialog);
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        auto* open = new ScriptedDialog;
        auto* save = new ScriptedDialog;
        window->odFileToOpen.reset(open);
        window->sdFileToWrite.reset(save);
        ScriptedDialog* used = openDialog ? open : save;
        if (!answer.isEmpty()) used->Answer = answer;
        SetInputs("typed.bmp", "typed.bmp", "1");
        window->show();
        QTest::mouseClick(Control(button), Qt::LeftButton);
        QCOMPARE(used->Calls, 1);
        QCOMPARE((openDialog ? save : open)->Calls, 0);
        QCOMPARE(used->Owner, window.get());
        QCOMPARE(used->FileName(), answer);
        QCOMPARE(Control<QLineEdit>(field)->text(), expected);
        // The other field and the scale stay as they were.
        const QString other = field == "edHeightMapFileName" ? "edNormalMapFileName" : "edHeightMapFileName";
        QCOMPARE(Control<QLineEdit>(other)->text(), QString("typed.bmp"));
        QCOMPARE(Control<QLineEdit>("edScale")->text(), QString("1"));
    }

    // The platform dialogs: their settings, the full path on confirm, the
    // suffix added to a bare name, a start from the name returned last, and
    // nothing changed on cancel.
    void platformDialogs_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("open");
        QTest::newRow("odFileToOpen") << "btOpenHeightMapFile" << "edHeightMapFileName" << true;
        QTest::newRow("sdFileToWrite") << "btOpenNormalMapFile" << "edNormalMapFileName" << false;
    }

    void platformDialogs() {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(bool, open);
        TempFolder folder;
        const QString chosen = QString::fromStdString(folder / "chosen.bmp");
        window->show();
        Control<QLineEdit>(field)->setText("typed.bmp");

        // First use: check the settings, then type a bare name ("chosen") and confirm.
        QStringList problems;
        auto firstAnswer = [&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog) return modal->close(), void();
            if (dialog->acceptMode() != (open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave)) problems << "mode";
            if (dialog->fileMode() != QFileDialog::AnyFile) problems << "file mode";
            // "all supported formats" first and chosen, with every format's
            // patterns; then BMP, then (opening) the other formats.
            const QStringList filters = dialog->nameFilters();
            const QString all = filters.value(0);
            if (!all.startsWith("all supported formats (") || !all.contains("*.bmp") ||
                all.contains("*.png") != open || all.contains("*.tiff") != open)
                problems << "all supported formats: " + all;
            if (!dialog->selectedNameFilter().startsWith("all supported formats")) problems << "chosen filter";
            if (filters.value(1) != "BMP (*.bmp)") problems << "BMP";
            const QStringList others{"PNG (*.png)", "TGA (*.tga)", "TIFF (*.tif *.tiff)", "OpenEXR (*.exr)"};
            for (const QString& other : others)
                if (filters.contains(other) != open) problems << "filter " + other;
            if (!dialog->testOption(QFileDialog::HideNameFilterDetails)) problems << "filter details";
            if (dialog->defaultSuffix() != "bmp") problems << "suffix";
            if (dialog->testOption(QFileDialog::DontConfirmOverwrite) == open) problems << "overwrite prompt";
            if (dialog->testOption(QFileDialog::ReadOnly)) problems << "read only";
            dialog->setDirectory(folder.path().c_str());
            dialog->selectFile("chosen");
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, which reads the typed name
        };
        RunAnsweringBoxes([&] { QTest::mouseClick(Control(button), Qt::LeftButton); }, firstAnswer);
        QCOMPARE(problems.join(", "), QString());
        QCOMPARE(Control<QLineEdit>(field)->text(), chosen);

        // Second use: it starts from the name it returned, not from the field; cancel keeps the field.
        Control<QLineEdit>(field)->setText("typed again.bmp");
        QStringList started;
        auto cancel = [&](QWidget* modal) {
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) started = dialog->selectedFiles();
            modal->close();
        };
        RunAnsweringBoxes([&] { QTest::mouseClick(Control(button), Qt::LeftButton); }, cancel);
        QCOMPARE(started, QStringList{chosen});
        QCOMPARE(Control<QLineEdit>(field)->text(), QString("typed again.bmp"));
        QCOMPARE((open ? window->odFileToOpen : window->sdFileToWrite)->FileName(), chosen);
    }

    // The write button converts the five inputs as typed with real key events,
    // to the bytes the core writes, and shows nothing.
    void writeSucceeds_data() {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<bool>("readOneByte");
        QTest::addColumn<bool>("writeRGBA");
        QTest::newRow("defaults") << "1" << false << false;
        QTest::newRow("RGB to RGBA") << "0.5" << false << true;
        QTest::newRow("one byte to RGB") << " -2 " << true << false;
        QTest::newRow("one byte to RGBA") << "1e-3" << true << true;
    }

    void writeSucceeds() {
        QFETCH(QString, scale);
        QFETCH(bool, readOneByte);
        QFETCH(bool, writeRGBA);
        TempFolder folder;
        const std::string heightMap = folder / "height.bmp";
        quilvane::testing::WriteFile(heightMap, quilvane::testing::MakeHeightBitmap24(3, 2, kHeights));
        ShowAndActivate();
        Control<QLineEdit>("edScale")->clear();
        QTest::keyClicks(Control("edHeightMapFileName"), QString::fromStdString(heightMap));
        QTest::keyClicks(Control("edNormalMapFileName"), QString::fromStdString(folder / "normal.bmp"));
        QTest::keyClicks(Control("edScale"), scale);
        if (readOneByte) QTest::mouseClick(Control("rbReadB"), Qt::LeftButton);
        if (writeRGBA) QTest::mouseClick(Control("rbRGBA"), Qt::LeftButton);

        QCOMPARE(ClickWrite().size(), 0u);
        const Bytes expected = CoreOutput(folder, heightMap, scale.toStdString(),
                                          readOneByte ? quilvane::SampleLayout::OneByte : quilvane::SampleLayout::RGB,
                                          writeRGBA ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB, ".");
        QCOMPARE(quilvane::testing::ReadFile(folder / "normal.bmp"), expected);
        QCOMPARE(expected.size(), std::size_t{54 + (writeRGBA ? 4u : 3u) * 6});
        QCOMPARE(window->State.Scale, scale.trimmed().toFloat());
        QCOMPARE(Control<QLineEdit>("edScale")->text(), scale);  // the window stays as it was
        // Again with the same inputs: the same bytes.
        QCOMPARE(ClickWrite().size(), 0u);
        QCOMPARE(quilvane::testing::ReadFile(folder / "normal.bmp"), expected);
    }

    // Enter and Space on the initially focused write button run the command at once.
    void keysRunTheCommandAtOnce_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void keysRunTheCommandAtOnce() {
        QFETCH(int, key);
        TempFolder folder;
        quilvane::testing::WriteFile(folder / "height.bmp", quilvane::testing::MakeHeightBitmap24(3, 2, kHeights));
        SetInputs(QString::fromStdString(folder / "height.bmp"), QString::fromStdString(folder / "normal.bmp"), "1");
        ShowAndActivate();
        const auto boxes = RunAnsweringBoxes([&] {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
            WaitForWrite();
        });
        QCOMPARE(boxes.size(), 0u);
        QCOMPARE(quilvane::testing::ReadFile(folder / "normal.bmp").size(), std::size_t{54 + 18});
    }

    // A write that takes seconds (an 8192 x 8192 height map to a compressed
    // RGBA PNG) runs off the window's thread: the window keeps answering and
    // repainting, the button is disabled, the cursor shows work, a second
    // write cannot start, and after half a second a bar along the bottom
    // edge shows how far it has come. It runs to the end, or Escape or
    // closing the window cancels it: the old normal map stays, no temporary
    // file is left, and no box is shown.
    void longWrite_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("runs to the end") << "end";
        QTest::newRow("Escape cancels") << "Escape";
        QTest::newRow("Escape in a field cancels") << "Escape in a field";
        QTest::newRow("closing cancels") << "close";
    }

    void longWrite() {
        QFETCH(QString, ending);
        TempFolder folder;
        WriteLargeHeightMap(folder / "height.pgm", 8192);
        const Bytes precious = {'o', 'l', 'd'};
        quilvane::testing::WriteFile(folder / "normal.png", precious);
        SetInputs(QString::fromStdString(folder / "height.pgm"), QString::fromStdString(folder / "normal.png"), "1");
        // RGBA: the heights in alpha make the PNG slower to compress, so the
        // write takes seconds on a fast machine too.
        Control<QRadioButton>("rbRGBA")->setChecked(true);
        ShowAndActivate();
        auto* button = Control<QPushButton>("btWriteNormalMap");
        auto* bar = Control<QProgressBar>("pbWrite");
        QVERIFY(bar->isHidden());
        const QList<QWidget*> controls = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        QMap<QWidget*, QRect> geometries;
        for (QWidget* control : controls) geometries[control] = control->geometry();

        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();
        QSignalSpy finished(window.get(), &TwndQuilvane::writeFinished);
        QElapsedTimer clock;
        PaintedValues painted(bar, clock);
        clock.start();
        const std::vector<BoxSeen> boxes = RunAnsweringBoxes([&] {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QVERIFY(window->Writing());
            QVERIFY(!button->isEnabled());
            QVERIFY(QApplication::overrideCursor());
            QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
            // Enter, Space and a direct call start no second write.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            window->btWriteNormalMapClick();
            QVERIFY2(clock.elapsed() < 500, "the write blocked the window's thread");
            QVERIFY(!bar->isVisible());

            // The bar appears after half a second and moves, painted at two
            // values at least while the event loop goes on.
            QVERIFY(QTest::qWaitFor([&] { return painted.Values.size() >= 2 || !window->Writing(); }, 60000));
            QVERIFY2(window->Writing(), "the write ended before its bar moved");
            QVERIFY2(painted.FirstPaintMs >= 500, qPrintable(QString("bar painted at %1 ms").arg(painted.FirstPaintMs)));
            QVERIFY(bar->isVisible());
            QVERIFY2(ticks >= 10, qPrintable(QString("%1 timer ticks in %2 ms").arg(ticks).arg(clock.elapsed())));
            QCOMPARE(window->grab().toImage().pixelColor(0, 335), kWhite);
            // Along the bottom edge, over no control; nothing else moved.
            QCOMPARE(bar->geometry(), QRect(0, 333, 585, 4));
            QCOMPARE(window->size(), QSize(585, 337));
            for (QWidget* control : controls) {
                QCOMPARE(control->geometry(), geometries[control]);
                if (control != bar) QVERIFY(!control->geometry().intersects(bar->geometry()));
            }

            if (ending == "Escape") {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                WaitForWrite();
            } else if (ending == "Escape in a field") {
                // The user clicked into a field meanwhile; Escape there cancels too.
                QTest::mouseClick(Control("edScale"), Qt::LeftButton);
                QCOMPARE(QApplication::focusWidget(), Control("edScale"));
                QTest::keyClick(Control("edScale"), Qt::Key_Escape);
                WaitForWrite();
            } else if (ending == "close") {
                // Closing waits until the cancelled write has ended.
                window->close();
                QVERIFY(!window->Writing());
            } else {
                WaitForWrite();
            }
        });
        ticker.stop();
        QCOMPARE(boxes.size(), 0u);
        QCOMPARE(finished.count(), 1);
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(bar->isHidden());
        QVERIFY(button->isEnabled());
        QCOMPARE(folder.Names(), (std::vector<std::string>{"height.pgm", "normal.png"}));
        if (ending == "end") {
            QCOMPARE(quilvane::testing::ReadFile(folder / "normal.png").size() > 8 * 8192, true);
            QCOMPARE(window->State.Scale, 1.0f);
        } else {
            QCOMPARE(quilvane::testing::ReadFile(folder / "normal.png"), precious);
        }
        // The focus is back on the button, so Enter writes again, unless the
        // user moved it meanwhile.
        if (ending == "Escape in a field") {
            QCOMPARE(QApplication::focusWidget(), Control("edScale"));
            QCOMPARE(Control<QLineEdit>("edScale")->text(), QString("1"));
        } else if (ending != "close") {
            QCOMPARE(QApplication::focusWidget(), button);
        }
    }

    // A failing command shows one error box and leaves the window and an
    // existing normal map as they were.
    void writeFails_data() {
        QTest::addColumn<QString>("heightMap");  // relative to the test folder
        QTest::addColumn<QString>("scale");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing height map") << "missing.bmp" << "1" << "File not found.";
        QTest::newRow("empty height map name") << "" << "1" << "File not found.";
        QTest::newRow("missing folder") << "no/such/folder/h.bmp" << "1" << "Invalid filename.";
        QTest::newRow("scale not a number") << "height.bmp" << "abc" << "'abc' is not a valid floating point value.";
        QTest::newRow("scale empty") << "height.bmp" << "" << "'' is not a valid floating point value.";
        QTest::newRow("scale looks like markup") << "height.bmp" << "<b>2</b>"
                                                 << "'<b>2</b>' is not a valid floating point value.";
        QTest::newRow("scale in Cyrillic") << "height.bmp" << "два" << "'два' is not a valid floating point value.";
        QTest::newRow("scale too large") << "height.bmp" << "1e39" << "Floating point overflow.";
        QTest::newRow("zero scale") << "height.bmp" << "0" << "Invalid floating point operation.";
    }

    void writeFails() {
        QFETCH(QString, heightMap);
        QFETCH(QString, scale);
        QFETCH(QString, message);
        TempFolder folder;
        quilvane::testing::WriteFile(folder / "height.bmp", quilvane::testing::MakeHeightBitmap24(3, 2, kHeights));
        const Bytes precious = {'o', 'l', 'd'};
        quilvane::testing::WriteFile(folder / "normal.bmp", precious);
        const QString heightPath = heightMap.isEmpty() ? QString() : QString::fromStdString(folder / heightMap.toStdString());
        SetInputs(heightPath, QString::fromStdString(folder / "normal.bmp"), scale);
        ShowAndActivate();

        const std::vector<BoxSeen> boxes = ClickWrite();
        QCOMPARE(boxes.size(), 1u);
        QCOMPARE(boxes[0].Text, message);
        QCOMPARE(boxes[0].Caption, quilvane::TitleFromExecutable(QCoreApplication::applicationFilePath()));
        QCOMPARE(boxes[0].Icon, QMessageBox::Critical);
        QCOMPARE(boxes[0].Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(boxes[0].Format, Qt::PlainText);
        const QString rule = "---------------------------\n";
        QCOMPARE(boxes[0].Copied, rule + boxes[0].Caption + "\n" + rule + message + "\n" + rule + "OK\n" + rule);

        QCOMPARE(quilvane::testing::ReadFile(folder / "normal.bmp"), precious);
        QCOMPARE(folder.Names(), (std::vector<std::string>{"height.bmp", "normal.bmp"}));
        QCOMPARE(Control<QLineEdit>("edHeightMapFileName")->text(), heightPath);
        QCOMPARE(Control<QLineEdit>("edScale")->text(), scale);
        // The window still works: the next command with good inputs converts.
        SetInputs(QString::fromStdString(folder / "height.bmp"), QString::fromStdString(folder / "normal.bmp"), "1");
        QCOMPARE(ClickWrite().size(), 0u);
        QCOMPARE(quilvane::testing::ReadFile(folder / "normal.bmp").size(), std::size_t{54 + 18});
    }

    // The box's text: a period is appended when the message's last character sorts after the period.
    void periodRule_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "File not found" << "File not found.";
        QTest::newRow("digit") << "I/O error 5" << "I/O error 5.";
        QTest::newRow("slash sorts after") << "a/" << "a/.";
        QTest::newRow("period itself") << "Done." << "Done.";
        QTest::newRow("hyphen sorts before") << "a-" << "a-";
        QTest::newRow("comma sorts before") << "a," << "a,";
        QTest::newRow("quote sorts before") << "'x'" << "'x'";
        QTest::newRow("space sorts before") << "a " << "a ";
        QTest::newRow("Cyrillic sorts after") << "ошибка" << "ошибка.";
        QTest::newRow("empty") << "" << "";
    }

    void periodRule() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        const auto boxes = RunAnsweringBoxes([&] { quilvane::ShowErrorBox(message.toStdString()); });
        QCOMPARE(boxes.size(), 1u);
        QCOMPARE(boxes[0].Text, shown);
    }

    // The box is wide enough for a window manager's title bar to show its
    // whole caption, however short the message: the caption in the title
    // font, bold as many window managers draw it, beside the minimize,
    // maximize and close buttons, each as wide as the title bar is high.
    void errorBoxFitsCaption_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("short") << "File not found.";
        QTest::newRow("empty") << "";
    }

    void errorBoxFitsCaption() {
        QFETCH(QString, message);
        const auto boxes = RunAnsweringBoxes([&] { quilvane::ShowErrorBox(message.toStdString()); });
        QCOMPARE(boxes.size(), 1u);
        QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        titleFont.setBold(true);
        const int needed = QFontMetrics(titleFont).horizontalAdvance(boxes[0].Caption) +
                           3 * QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
        QVERIFY2(boxes[0].Width >= needed, qPrintable(QString("%1 < %2").arg(boxes[0].Width).arg(needed)));
    }

    void titleRule_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("Linux") << "/usr/bin/QuilvaneWriter" << "Quilvanewriter";
        QTest::newRow("Windows") << "C:\\Program Files\\Quilvane\\QuilvaneWriter.exe" << "Quilvanewriter";
        QTest::newRow("cut at the first period") << "/opt/QUILVANE.WRITER.EXE" << "Quilvane";
        QTest::newRow("period in the folder only") << "/opt/my.tools/QuilvaneWriter" << "Quilvanewriter";
        QTest::newRow("first letter kept as it is") << "/opt/quilvaneWriter" << "quilvanewriter";
        QTest::newRow("digits and underscores") << "/opt/Q2_Writer" << "Q2_writer";
        QTest::newRow("Cyrillic") << "/opt/КартаНормалей" << "Картанормалей";
        QTest::newRow("no folder") << "QuilvaneWriter" << "Quilvanewriter";
        QTest::newRow("leading period") << "/opt/.QuilvaneWriter" << "";
    }

    void titleRule() {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(quilvane::TitleFromExecutable(path), title);
    }

    // An error escaping an event handler outside the three buttons is shown
    // by the application object, and the event counts as handled.
    void applicationCatchesEscapingErrors() {
        class Throwing : public QObject {
        public:
            bool event(QEvent* e) override {
                if (e->type() == QEvent::User) quilvane::RaiseError(quilvane::kDiskFull);
                return QObject::event(e);
            }
        } receiver;
        QEvent event(QEvent::User);
        bool handled = false;
        const auto boxes = RunAnsweringBoxes([&] { handled = QCoreApplication::sendEvent(&receiver, &event); });
        QVERIFY(handled);
        QCOMPARE(boxes.size(), 1u);
        QCOMPARE(boxes[0].Text, QString("Disk full."));
    }

    // The scale is read with the decimal separator of the user's regional
    // settings, whole, however many bytes of UTF-8 it takes. ctest runs this
    // under a point locale, under Russian (LC_ALL=ru_RU.UTF-8), where the
    // separator is a comma, and under Pashto (ps_AF), where it is the Arabic
    // decimal separator U+066B, two bytes.
    void decimalSeparator() {
        const QString separator = QString::fromStdString(quilvane::DecimalSeparatorOf(QLocale::system()));
        // ctest names the separator its locale must give, so a locale that
        // fell back to the point cannot pass for the others.
        const QString expected = qEnvironmentVariable("QUILVANE_EXPECTED_SEPARATOR");
        if (!expected.isEmpty()) QCOMPARE(separator, expected);
        const QString good = "0" + separator + "5";
        const QString wrong = separator == "." ? "0,5" : "0.5";
        TempFolder folder;
        const std::string heightMap = folder / "height.bmp";
        quilvane::testing::WriteFile(heightMap, quilvane::testing::MakeHeightBitmap24(3, 2, kHeights));
        ShowAndActivate();

        SetInputs(QString::fromStdString(heightMap), QString::fromStdString(folder / "normal.bmp"), wrong);
        const auto boxes = ClickWrite();
        QCOMPARE(boxes.size(), 1u);
        QCOMPARE(boxes[0].Text, "'" + wrong + "' is not a valid floating point value.");
        QCOMPARE(folder.Names(), std::vector<std::string>{"height.bmp"});

        // Typed with real key events, as the user types it.
        Control<QLineEdit>("edScale")->clear();
        TypeText(Control("edScale"), good);
        QCOMPARE(Control<QLineEdit>("edScale")->text(), good);
        QCOMPARE(ClickWrite().size(), 0u);
        QCOMPARE(window->State.Scale, 0.5f);
        QCOMPARE(quilvane::testing::ReadFile(folder / "normal.bmp"),
                 CoreOutput(folder, heightMap, "0.5", quilvane::SampleLayout::RGB, quilvane::OutputFormat::RGB, "."));
    }

    // Qt's own texts follow the user's locale: ctest runs this under the
    // point locale, where they are Qt's English, and under Russian, where
    // they come from Qt's Russian translation; the window's own texts are
    // Russian in either.
    void qtTextsInUserLanguage() {
        const bool russian = QLocale::system().language() == QLocale::Russian;
        // The message box's buttons (Qt's Russian keeps "OK" as it is).
        QMessageBox box(QMessageBox::Question, "", "", QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("OK"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString(russian ? "Отмена" : "Cancel"));
        // Qt's own open dialog, as the browse buttons show it: its labels and buttons.
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        QStringList texts;
        for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
        for (QAbstractButton* button : dialog.findChild<QDialogButtonBox*>()->buttons()) texts << button->text();
        const QStringList expected =
            russian ? QStringList{"Перейти к:", "&Имя файла:", "Типы файлов:", "&Открыть", "Отмена"}
                    : QStringList{"Look in:", "File &name:", "Files of type:", "&Open", "Cancel"};
        QCOMPARE(texts, expected);
        QCOMPARE(Text(Control("btWriteNormalMap")), QString("Записать карту нормалей"));
        QCOMPARE(Text(Control("btOpenHeightMapFile")), QString("Открыть"));
    }

    // "Просмотр": beside the scale box, the size of the "Открыть" buttons,
    // outside the Tab order (tabOrderAndFocus walks it unchanged); a click
    // or Ctrl+P opens the preview, whose first picture is the normal map of
    // the inputs; nothing is written.
    void previewOpens() {
        TempFolder folder;
        quilvane::testing::WriteFile(folder / "dome.bmp", DomeBitmap());
        auto* button = Control<QPushButton>("btPreview");
        QCOMPARE(button->geometry(), QRect(504, 72, 75, 25));
        QCOMPARE(Text(button), QString("Просмотр"));
        QCOMPARE(button->focusPolicy(), Qt::ClickFocus);
        ShowAndActivate();
        SetInputs(QString::fromStdString(folder / "dome.bmp"), QString::fromStdString(folder / "n.bmp"), "0.3");
        const auto boxes = RunAnsweringBoxes([&] {
            QTest::keyClick(Control("edScale"), Qt::Key_P, Qt::ControlModifier);
            QVERIFY(window->wndPreview);
            WaitForPreview();
        });
        QVERIFY(boxes.empty());
        quilvane::TwndPreview* preview = window->wndPreview.get();
        QCOMPARE(preview->windowTitle(), QString("Просмотр карты нормалей"));
        QVERIFY(preview->isVisible());
        QCOMPARE(preview->Canvas()->Message(), QString());
        QCOMPARE(folder.Names(), std::vector<std::string>{"dome.bmp"});
        // The colours view shows the normal map's own colours: the middle
        // of the dome faces up, flat blue-violet (128, 128, 255).
        Control<QRadioButton>("rbColours")->click();
        const QImage colours = preview->Canvas()->grab().toImage();
        QCOMPARE(colours.pixelColor(colours.rect().center()), QColor(128, 128, 255));
    }

    // The lit picture changes when the light is dragged and when the scale
    // changes; a scale of 0 shows the write button's message in the preview,
    // with no box; a good scale brings the picture back.
    void previewFollowsTheLightAndTheInputs() {
        TempFolder folder;
        quilvane::testing::WriteFile(folder / "dome.bmp", DomeBitmap());
        ShowAndActivate();
        SetInputs(QString::fromStdString(folder / "dome.bmp"), QString::fromStdString(folder / "n.bmp"), "0.3");
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        WaitForPreview();
        quilvane::TPreviewCanvas* canvas = window->wndPreview->Canvas();
        const QImage first = canvas->grab().toImage();

        // Dragging from the left edge to the right moves the light across.
        const int y = canvas->height() / 2;
        QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(5, y));
        QTest::mouseMove(canvas, QPoint(canvas->width() / 2, y));
        QTest::mouseMove(canvas, QPoint(canvas->width() - 5, y));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(canvas->width() - 5, y));
        QVERIFY(canvas->Light().X > 0.9f);
        const QImage relit = canvas->grab().toImage();
        QVERIFY(relit != first);

        // A change of the scale reaches the preview by itself.
        Control<QLineEdit>("edScale")->setText("0.05");
        WaitForPreview();
        QVERIFY(canvas->grab().toImage() != relit);

        const auto boxes = RunAnsweringBoxes([&] {
            Control<QLineEdit>("edScale")->setText("0");
            WaitForPreview();
        });
        QVERIFY(boxes.empty());
        QCOMPARE(canvas->Message(), QString("Invalid floating point operation."));
        Control<QLineEdit>("edHeightMapFileName")->setText(QString::fromStdString(folder / "missing.bmp"));
        Control<QLineEdit>("edScale")->setText("1");
        WaitForPreview();
        QCOMPARE(canvas->Message(), QString("File not found."));
        Control<QLineEdit>("edHeightMapFileName")->setText(QString::fromStdString(folder / "dome.bmp"));
        WaitForPreview();
        QCOMPARE(canvas->Message(), QString());
        QCOMPARE(folder.Names(), std::vector<std::string>{"dome.bmp"});
    }

    // Every stage of a write moves the bar, and the label beside it names
    // the stage; Escape or closing the window stops the write within half a
    // second at any stage, with no box. A stand-in conversion walks the
    // stages (the real ones are driven by longWrite and realStages).
    void writeStages_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("ending");
        for (const char* ending : {"Escape", "close"}) {
            QTest::addRow("reading, %s", ending) << int(quilvane::ProgressStage::Reading) << ending;
            QTest::addRow("computing, %s", ending) << int(quilvane::ProgressStage::Computing) << ending;
            QTest::addRow("writing, %s", ending) << int(quilvane::ProgressStage::Writing) << ending;
        }
    }

    void writeStages() {
        QFETCH(int, stage);
        QFETCH(QString, ending);
        ScriptedConversion script;
        window->RunWriteCommand = [&](quilvane::ConversionState&, const quilvane::WriteCommandInputs& inputs) {
            script.Run(inputs.Progress);
        };
        ShowAndActivate();
        auto* bar = Control<QProgressBar>("pbWrite");
        auto* label = Control<QLabel>("lbStage");
        QVERIFY(label->isHidden());
        const QString name = QString::fromUtf8(quilvane::StageText(quilvane::ProgressStage(stage)));
        const auto boxes = RunAnsweringBoxes([&] {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QVERIFY(window->Writing());
            QVERIFY(QTest::qWaitFor([&] { return label->isVisible() && label->text() == name; }, 10000));
            QVERIFY(bar->isVisible());
            const int first = bar->value();
            QVERIFY2(QTest::qWaitFor([&] { return bar->value() != first; }, 2000), "the bar stood still");
            QCOMPARE(label->text(), name);
            QElapsedTimer stopping;
            stopping.start();
            if (ending == "Escape") {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            } else {
                window->close();
                QVERIFY(!window->isVisible());
            }
            QVERIFY(QTest::qWaitFor([&] { return !window->Writing(); }, 5000));
            QVERIFY2(stopping.elapsed() < 500, qPrintable(QString("stopped after %1 ms").arg(stopping.elapsed())));
        });
        QCOMPARE(boxes.size(), 0u);
        QVERIFY(label->isHidden());
        QVERIFY(bar->isHidden());
    }

    // The same with real files: a progressive JPEG is decoded whole before
    // its first row (reading), a WebP normal map is encoded after the last
    // (writing). Escape stops either within half a second and keeps the old
    // normal map, with no temporary file.
    void realStages_data() {
        QTest::addColumn<int>("stage");
        QTest::newRow("reading a progressive JPEG") << int(quilvane::ProgressStage::Reading);
        QTest::newRow("encoding a WebP") << int(quilvane::ProgressStage::Writing);
    }

    void realStages() {
        QFETCH(int, stage);
        const bool reading = stage == int(quilvane::ProgressStage::Reading);
        TempFolder folder;
        // Noise, which costs both the decoder and the encoder most.
        const int side = reading ? 6144 : 3072;
        QImage noise(side, side, QImage::Format_Grayscale8);
        std::uint32_t state = 7;
        for (int y = 0; y < side; ++y) {
            uchar* row = noise.scanLine(y);
            for (int x = 0; x < side; ++x) row[x] = static_cast<uchar>((state = state * 1664525u + 1013904223u) >> 24);
        }
        const std::string heightMap = folder / (reading ? "height.jpg" : "height.pgm");
        QImageWriter writer(QString::fromStdString(heightMap), reading ? "jpeg" : "pgm");
        if (reading) {
            writer.setProgressiveScanWrite(true);
            writer.setQuality(95);
        }
        QVERIFY2(writer.write(noise), qPrintable(writer.errorString()));
        const std::string normalMap = folder / (reading ? "normal.bmp" : "normal.webp");
        const Bytes precious = {'o', 'l', 'd'};
        quilvane::testing::WriteFile(normalMap, precious);
        SetInputs(QString::fromStdString(heightMap), QString::fromStdString(normalMap), "1");
        ShowAndActivate();
        auto* label = Control<QLabel>("lbStage");
        const QString name = QString::fromUtf8(quilvane::StageText(quilvane::ProgressStage(stage)));
        const auto boxes = RunAnsweringBoxes([&] {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QVERIFY(window->Writing());
            QVERIFY2(QTest::qWaitFor([&] { return (label->isVisible() && label->text() == name) || !window->Writing(); },
                                     60000),
                     "the stage was never shown");
            QVERIFY2(window->Writing(), "the write ended before its stage was shown");
            QElapsedTimer stopping;
            stopping.start();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QVERIFY(QTest::qWaitFor([&] { return !window->Writing(); }, 10000));
            QVERIFY2(stopping.elapsed() < 500, qPrintable(QString("stopped after %1 ms").arg(stopping.elapsed())));
        });
        QCOMPARE(boxes.size(), 0u);
        QCOMPARE(quilvane::testing::ReadFile(normalMap), precious);
        QCOMPARE(folder.Names().size(), 2u);
    }

    // Closing the window while a stage is slow to notice the cancel (it
    // reports seldom) does not freeze it: the window leaves the screen at
    // once and closes when the write has ended.
    void closingDoesNotWaitForASlowStage() {
        ScriptedConversion script;
        script.DeafMs = 2000;
        window->RunWriteCommand = [&](quilvane::ConversionState&, const quilvane::WriteCommandInputs& inputs) {
            script.Run(inputs.Progress);
        };
        ShowAndActivate();
        QSignalSpy finished(window.get(), &TwndQuilvane::writeFinished);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::qWait(300);
        QElapsedTimer clock;
        clock.start();
        window->close();
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString("close took %1 ms").arg(clock.elapsed())));
        QVERIFY(!window->isVisible());
        QVERIFY(window->Writing());
        QVERIFY(finished.wait(5000));
        QVERIFY(!window->Writing());
        QVERIFY(!window->isVisible());
        QVERIFY(script.StoppedAtMs >= 0);
    }

    // The preview's bar moves in every stage and its label names it; a new
    // request or closing the preview with Escape stops the work under way
    // within half a second at any stage.
    void previewStages_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("ending");
        for (const char* ending : {"new request", "Escape"}) {
            QTest::addRow("reading, %s", ending) << int(quilvane::ProgressStage::Reading) << ending;
            QTest::addRow("computing, %s", ending) << int(quilvane::ProgressStage::Computing) << ending;
            QTest::addRow("writing, %s", ending) << int(quilvane::ProgressStage::Writing) << ending;
        }
    }

    void previewStages() {
        QFETCH(int, stage);
        QFETCH(QString, ending);
        ScriptedConversion script;
        window->ComputePreview = [&](const quilvane::WriteCommandInputs& inputs) {
            script.Run(inputs.Progress);
            return quilvane::NormalPicture{1, 1, {128, 128, 255, 0}};
        };
        ShowAndActivate();
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        quilvane::TwndPreview* preview = window->wndPreview.get();
        auto* bar = preview->findChild<QProgressBar*>("pgPreview");
        auto* label = preview->findChild<QLabel*>("lbPreviewStage");
        QVERIFY(bar && label);
        const QString name = QString::fromUtf8(quilvane::StageText(quilvane::ProgressStage(stage)));
        QVERIFY(QTest::qWaitFor([&] { return label->isVisible() && label->text() == name; }, 10000));
        const int first = bar->value();
        QVERIFY2(QTest::qWaitFor([&] { return bar->value() != first; }, 2000), "the bar stood still");
        const qint64 asked = script.Clock.elapsed();
        if (ending == "Escape") {
            QTest::keyClick(preview->Canvas(), Qt::Key_Escape);
            QVERIFY(!preview->isVisible());
            QVERIFY(!preview->Canvas()->HasPicture());
        } else {
            Control<QLineEdit>("edScale")->setText("2");
        }
        QVERIFY(QTest::qWaitFor([&] { return script.StoppedAtMs >= 0; }, 5000));
        QVERIFY2(script.StoppedAtMs - asked < 500, qPrintable(QString("stopped after %1 ms").arg(script.StoppedAtMs - asked)));
        if (ending == "new request") {
            // The new request starts over from the first stage.
            QVERIFY(QTest::qWaitFor([&] { return script.Runs == 2; }, 2000));
        }
        // The preview's thread is done with the stand-in before it goes.
        window.reset();
    }

    // The write button looks disabled while a write runs: its text greys.
    void disabledWriteButtonLooksDisabled() {
        ScriptedConversion script;
        window->RunWriteCommand = [&](quilvane::ConversionState&, const quilvane::WriteCommandInputs& inputs) {
            script.Run(inputs.Progress);
        };
        ShowAndActivate();
        auto* button = Control<QPushButton>("btWriteNormalMap");
        Control("edScale")->setFocus();  // no focus mark on either picture
        auto darkPixels = [](const QImage& image) {
            int dark = 0;
            for (int y = 3; y < image.height() - 3; ++y)
                for (int x = 3; x < image.width() - 3; ++x) dark += qGray(image.pixel(x, y)) < 64;
            return dark;
        };
        const int enabledDark = darkPixels(button->grab().toImage());
        QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        QVERIFY(QTest::qWaitFor([&] { return window->Writing(); }, 2000));
        QVERIFY(!button->isEnabled());
        const int disabledDark = darkPixels(button->grab().toImage());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        WaitForWrite();
        QVERIFY2(enabledDark > 50, qPrintable(QString::number(enabledDark)));
        QVERIFY2(disabledDark == 0, qPrintable(QString("%1 dark pixels on the disabled button").arg(disabledDark)));
    }

    // After a write the focus is where it was: on the write button, so that
    // the next Tab goes to the height map's name as before the write.
    void focusReturnsAfterWrite_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("runs to the end") << "end";
        QTest::newRow("Escape") << "Escape";
    }

    void focusReturnsAfterWrite() {
        QFETCH(QString, ending);
        ScriptedConversion script;
        script.StageMs = 150;
        window->RunWriteCommand = [&](quilvane::ConversionState&, const quilvane::WriteCommandInputs& inputs) {
            script.Run(inputs.Progress);
        };
        ShowAndActivate();
        QCOMPARE(QApplication::focusWidget(), Control("btWriteNormalMap"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(window->Writing());
        // Meanwhile no input has the focus: typing changes nothing.
        QCOMPARE(QApplication::focusWidget(), window.get());
        QTest::keyClicks(QApplication::focusWidget(), "x ");
        if (ending == "Escape") QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        WaitForWrite();
        QCOMPARE(QApplication::focusWidget(), Control("btWriteNormalMap"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), Control("edHeightMapFileName"));
        QCOMPARE(Control<QLineEdit>("edHeightMapFileName")->text(), QString());
        QCOMPARE(Control<QLineEdit>("edScale")->text(), QString("1"));
    }

    // Editing the normal map's name does not compute the picture again (it
    // does not depend on it), nor does the output format; the preview says
    // at once when the write would fail with that name, in the words the
    // write button's box then shows; the scale still recomputes.
    void previewSaysWhenTheWriteWouldFail_data() {
        QTest::addColumn<QString>("name");  // relative to the test folder
        QTest::addColumn<QString>("message");
        QTest::newRow("missing folder") << "no/such/folder/n.bmp" << "Invalid filename.";
        QTest::newRow("a folder") << "sub" << "File access denied.";
        QTest::newRow("empty") << "" << "File not found.";
    }

    void previewSaysWhenTheWriteWouldFail() {
        QFETCH(QString, name);
        QFETCH(QString, message);
        TempFolder folder;
        quilvane::testing::WriteFile(folder / "dome.bmp", DomeBitmap());
        QDir(QString::fromStdString(folder.path())).mkdir("sub");
        std::atomic<int> computed{0};
        window->ComputePreview = [&](const quilvane::WriteCommandInputs& inputs) {
            ++computed;
            return quilvane::NormalMapInMemory(inputs);
        };
        ShowAndActivate();
        SetInputs(QString::fromStdString(folder / "dome.bmp"), QString::fromStdString(folder / "n.bmp"), "0.3");
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        WaitForPreview();
        quilvane::TPreviewCanvas* canvas = window->wndPreview->Canvas();
        QCOMPARE(computed.load(), 1);
        QCOMPARE(canvas->Warning(), QString());
        const QImage clean = canvas->grab().toImage();

        const QString bad = name.isEmpty() ? QString() : QString::fromStdString(folder / name.toStdString());
        Control<QLineEdit>("edNormalMapFileName")->setText(bad);
        WaitForPreview();
        QCOMPARE(computed.load(), 1);
        QCOMPARE(canvas->Warning(), message);
        QVERIFY(canvas->HasPicture());
        QCOMPARE(canvas->Message(), QString());
        // Said in a band along the bottom; the picture above stays.
        const QImage warned = canvas->grab().toImage();
        const QColor band = warned.pixelColor(warned.width() / 8, warned.height() - 3);
        QVERIFY2(band.red() > 2 * band.green(), qPrintable(band.name()));
        QCOMPARE(warned.pixelColor(warned.rect().center()), clean.pixelColor(clean.rect().center()));
        // The write says the same.
        const auto boxes = ClickWrite();
        QCOMPARE(boxes.size(), 1u);
        QCOMPARE(boxes[0].Text, message);

        // The output format does not change the picture either.
        QTest::mouseClick(Control("rbRGBA"), Qt::LeftButton);
        Control<QLineEdit>("edNormalMapFileName")->setText(QString::fromStdString(folder / "n.bmp"));
        WaitForPreview();
        QCOMPARE(canvas->Warning(), QString());
        QCOMPARE(computed.load(), 1);
        Control<QLineEdit>("edScale")->setText("0.5");
        WaitForPreview();
        QCOMPARE(computed.load(), 2);
    }

    // Closing the preview gives back the memory of its picture.
    void previewFreesMemoryWhenClosed() {
        if (ResidentBytes() < 0) QSKIP("no /proc/self/statm here");
        TempFolder folder;
        WritePgm(folder / "large.pgm", 4096, [](int x, int y) { return (x * 3 + y * 5) & 255; });
        SetInputs(QString::fromStdString(folder / "large.pgm"), QString::fromStdString(folder / "n.bmp"), "1");
        ShowAndActivate();
        const qint64 before = ResidentBytes();
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        WaitForPreview();
        QVERIFY(window->wndPreview->Canvas()->HasPicture());
        const qint64 shown = ResidentBytes();
        QVERIFY2(shown - before > 48 << 20, qPrintable(QString("%1 MB more").arg((shown - before) >> 20)));
        QTest::keyClick(window->wndPreview->Canvas(), Qt::Key_Escape);
        QVERIFY(!window->wndPreview->isVisible());
        QVERIFY2(QTest::qWaitFor([&] { return ResidentBytes() - before < 16 << 20; }, 3000),
                 qPrintable(QString("%1 MB still held").arg((ResidentBytes() - before) >> 20)));
        // Opened again, it shows the picture again.
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        WaitForPreview();
        QVERIFY(window->wndPreview->Canvas()->HasPicture());
    }

    // The wheel zooms in steps from fit to 8:1 around the pointer and back;
    // "1:1" and "Вписать" show which step is the actual size or the fit.
    void previewZoomsWithTheWheel() {
        TempFolder folder;
        WritePgm(folder / "map.pgm", 1024, [](int x, int y) { return (x ^ y) & 255; });
        SetInputs(QString::fromStdString(folder / "map.pgm"), QString::fromStdString(folder / "n.bmp"), "1");
        ShowAndActivate();
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        WaitForPreview();
        quilvane::TwndPreview* preview = window->wndPreview.get();
        quilvane::TPreviewCanvas* canvas = preview->Canvas();
        auto* fit = preview->findChild<QPushButton*>("btFit");
        auto* actual = preview->findChild<QPushButton*>("btActualSize");
        const double ratio = canvas->devicePixelRatioF();
        const double fitted = canvas->Zoom();
        QVERIFY(canvas->Fitted() && fit->isChecked() && !actual->isChecked());
        QVERIFY2(fitted < 1.0, qPrintable(QString::number(fitted)));
        const QPoint at(canvas->width() / 2 - 60, canvas->height() / 2 + 40);
        std::vector<double> zooms;
        for (int notch = 0; notch < 6; ++notch) {
            const QPointF under = canvas->MapPointAt(at);
            TurnWheel(canvas, at, 1);
            zooms.push_back(canvas->Zoom());
            const QPointF now = canvas->MapPointAt(at);
            // Along a side where the picture is smaller than the area it is centred instead.
            const bool wider = canvas->Zoom() * 1024 > canvas->width() * ratio;
            const bool higher = canvas->Zoom() * 1024 > canvas->height() * ratio;
            QVERIFY2((!wider || std::abs(now.x() - under.x()) < 1) && (!higher || std::abs(now.y() - under.y()) < 1),
                     qPrintable(QString("(%1, %2) moved to (%3, %4) at %5").arg(under.x()).arg(under.y())
                                    .arg(now.x()).arg(now.y()).arg(canvas->Zoom())));
            QCOMPARE(actual->isChecked(), canvas->Zoom() == 1.0);
            QVERIFY(!fit->isChecked());
        }
        QCOMPARE(zooms.back(), quilvane::TPreviewCanvas::kMostZoom);
        QCOMPARE(zooms[zooms.size() - 2], quilvane::TPreviewCanvas::kMostZoom);  // no further than 8:1
        for (std::size_t i = 1; i + 1 < zooms.size(); ++i) QVERIFY(zooms[i] == 2 * zooms[i - 1] || zooms[i] == 8);
        QVERIFY(std::find(zooms.begin(), zooms.end(), 1.0) != zooms.end());
        // Back down, step by step, to the fit and no further.
        for (int notch = 0; notch < 12; ++notch) TurnWheel(canvas, at, -1);
        QVERIFY(canvas->Fitted() && fit->isChecked() && !actual->isChecked());
        QCOMPARE(canvas->Zoom(), fitted);
        // "1:1" puts one map pixel on each of the screen's pixels.
        actual->click();
        QCOMPARE(canvas->Zoom(), 1.0);
        QVERIFY(actual->isChecked() && !fit->isChecked());
        const QPointF step = canvas->MapPointAt(QPointF(100 + 1 / ratio, 100)) - canvas->MapPointAt(QPointF(100, 100));
        QVERIFY2(std::abs(step.x() - 1.0) < 1e-6, qPrintable(QString::number(step.x())));
    }

    // At 1:1 neighbouring screen pixels show neighbouring map pixels, at any
    // scale factor (ctest runs this at QT_SCALE_FACTOR=2 too): a map of
    // alternating heights alternates pixel by pixel on the screen.
    void previewDrawsAtScreenPixels() {
        TempFolder folder;
        WritePgm(folder / "stripes.pgm", 256, [](int x, int) { return x % 2 ? 255 : 0; });
        SetInputs(QString::fromStdString(folder / "stripes.pgm"), QString::fromStdString(folder / "n.bmp"), "1");
        Control<QRadioButton>("rbReadB")->setChecked(true);
        ShowAndActivate();
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        WaitForPreview();
        quilvane::TwndPreview* preview = window->wndPreview.get();
        preview->findChild<QRadioButton*>("rbHeights")->click();
        preview->findChild<QPushButton*>("btActualSize")->click();
        const QImage shown = preview->Canvas()->grab().toImage();
        const double ratio = preview->Canvas()->devicePixelRatioF();
        QCOMPARE(shown.width(), qRound(preview->Canvas()->width() * ratio));
        const int y = shown.height() / 2;
        const int x0 = shown.width() / 2 - 20;
        for (int x = x0; x < x0 + 40; ++x)
            QVERIFY2(qGray(shown.pixel(x, y)) != qGray(shown.pixel(x + 1, y)),
                     qPrintable(QString("screen pixels %1 and %2 show the same map pixel").arg(x).arg(x + 1)));
    }

    // The main window lies whole on its screen: at its stored place where
    // that fits, moved in where it would not (ctest runs this at
    // QT_SCALE_FACTOR=2 on a 1280-pixel-wide screen too).
    void windowLiesOnTheScreen() {
        ShowAndActivate();
        const QRect room = window->screen()->availableGeometry();
        QVERIFY2(room.contains(window->frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4 off %5x%6").arg(window->x()).arg(window->y()).arg(window->width())
                                .arg(window->height()).arg(room.width()).arg(room.height())));
        QCOMPARE(window->size(), QSize(585, 337));
        if (room.contains(QRect(QPoint(100, 100), window->frameGeometry().size())))
            QCOMPARE(window->pos(), QPoint(100, 100));
        const QWidget* button = Control("btWriteNormalMap");
        QVERIFY(room.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())));
    }

    // The arrow keys move the light; with the light at the horizon flat
    // ground still stands out from the background around the picture;
    // Escape closes the preview.
    void previewLightKeysAndFlatGround() {
        TempFolder folder;
        quilvane::testing::WriteFile(folder / "dome.bmp", DomeBitmap());
        SetInputs(QString::fromStdString(folder / "dome.bmp"), QString::fromStdString(folder / "n.bmp"), "0.3");
        ShowAndActivate();
        QTest::mouseClick(Control("btPreview"), Qt::LeftButton);
        WaitForPreview();
        quilvane::TwndPreview* preview = window->wndPreview.get();
        quilvane::TPreviewCanvas* canvas = preview->Canvas();
        QCOMPARE(preview->focusWidget(), canvas);
        const QImage first = canvas->grab().toImage();
        float x = canvas->Light().X;
        for (int press = 0; press < 20; ++press) {
            QTest::keyClick(canvas, Qt::Key_Right);
            QVERIFY(canvas->Light().X >= x);
            x = canvas->Light().X;
        }
        QVERIFY(canvas->grab().toImage() != first);
        QVERIFY(std::abs(canvas->Light().Z - quilvane::kLowestLight) < 0.01);
        // The canvas is wider than high: the square map is fitted to its
        // height, with background left and right of it.
        const QImage lit = canvas->grab().toImage();
        const int side = std::min(lit.width(), lit.height());
        const int flat = qGray(lit.pixel((lit.width() - side) / 2 + 4, 4));
        const int background = qGray(lit.pixel(2, lit.height() / 2));
        QVERIFY2(flat - background >= 40, qPrintable(QString("flat %1, background %2").arg(flat).arg(background)));
        // Up and down move it along the other axis.
        const float y = canvas->Light().Y;
        QTest::keyClick(canvas, Qt::Key_Up);
        QVERIFY(canvas->Light().Y > y);
        QTest::keyClick(canvas, Qt::Key_Down);
        QTest::keyClick(canvas, Qt::Key_Down);
        QVERIFY(canvas->Light().Y < y);
        QTest::keyClick(canvas, Qt::Key_Escape);
        QVERIFY(!preview->isVisible());
    }

    // "Просмотр" keeps as much room either side of its text as "Открыть".
    void previewButtonPadding() {
        auto padding = [&](const char* name) {
            auto* button = Control<QPushButton>(name);
            return (button->width() - QFontMetricsF(button->font()).horizontalAdvance(button->text())) / 2;
        };
        QVERIFY2(padding("btPreview") >= padding("btOpenHeightMapFile") - 0.5,
                 qPrintable(QString("%1 against %2").arg(padding("btPreview")).arg(padding("btOpenHeightMapFile"))));
    }

    // The separator as UTF-8 bytes, the whole of it.
    void decimalSeparatorOfLocales_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QByteArray>("separator");
        QTest::newRow("English") << "en_US" << QByteArray(".");
        QTest::newRow("Russian") << "ru_RU" << QByteArray(",");
        QTest::newRow("German") << "de_DE" << QByteArray(",");
        QTest::newRow("Swiss German") << "de_CH" << QByteArray(".");
        QTest::newRow("Pashto") << "ps_AF" << QByteArray("\xd9\xab");  // U+066B
        QTest::newRow("Persian") << "fa_IR" << QByteArray("\xd9\xab");
    }

    void decimalSeparatorOfLocales() {
        QFETCH(QString, locale);
        QFETCH(QByteArray, separator);
        QCOMPARE(QByteArray::fromStdString(quilvane::DecimalSeparatorOf(QLocale(locale))), separator);
    }
};

int main(int argc, char** argv) {
    quilvane::TApplication application(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "WindowTest.moc"
