#include "PreviewWindow.h"

#include <quilvane/QuilvaneError.h>

#include <QButtonGroup>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "BackgroundWrite.h"

namespace quilvane {
namespace {

// The picture area's background: dark, so that both a light and a dark
// normal map stand out from it, and darker than the flattest ground lit
// from the horizon (see LightToward).
const QColor kCanvasBackground(32, 32, 32);

// The band that says the write would fail, over the picture's bottom.
const QColor kWarningBackground(150, 20, 20);

// A fitted picture is enlarged at most this much (a tiny map stays legible
// without turning into a few blurred blocks), in screen pixels.
constexpr double kMostFitZoom = 16.0;

// Bytes of an entry of a NormalPicture: red, green, blue, height.
constexpr int kEntryBytes = 4;

// Work that ends sooner shows no progress bar, which would only flicker.
constexpr qint64 kQuietMilliseconds = 250;

// How far an arrow key moves the light, the area's shorter half being 1.
constexpr double kLightStep = 0.1;

// The zoom's steps: powers of two.
double StepUp(double zoom) { return std::exp2(std::floor(std::log2(zoom) + 1e-9) + 1); }
double StepDown(double zoom) { return std::exp2(std::ceil(std::log2(zoom) - 1e-9) - 1); }

// What the picture of a request depends on: everything the write command
// reads except the normal map's name, format and depth, which NormalMapInMemory
// does not use. (The window leaves the terrain choices at their defaults.)
std::string PictureKey(const WriteCommandInputs& inputs) {
    std::ostringstream key;
    key << inputs.HeightMapFileName.size() << ':' << inputs.HeightMapFileName << '|' << inputs.ScaleText.size()
        << ':' << inputs.ScaleText << '|' << static_cast<int>(inputs.ReadLayout) << '|' << inputs.DecimalSeparator
        << '|' << inputs.ConversionThreads << '|' << static_cast<int>(inputs.Axes) << '|'
        << static_cast<int>(inputs.Edges) << '|' << static_cast<int>(inputs.Channel) << '|' << inputs.Memory.Bytes;
    return key.str();
}

}  // namespace

QString NormalMapNameProblem(const std::string& name) {
    auto said = [](const char* message) { return QString::fromStdString(MessageForDisplay(message)); };
    if (name.empty()) return said(kFileNotFound);
    const QFileInfo target(QString::fromStdString(name));
    if (target.isDir()) return said(kFileAccessDenied);
    if (target.exists()) return target.isWritable() ? QString() : said(kFileAccessDenied);
    // A new file: its folder must be there, and take new files.
    const QFileInfo folder(target.absolutePath());
    if (!folder.isDir()) return said(kInvalidFilename);
    if (!folder.isWritable()) return said(kFileAccessDenied);
    return {};
}

TPreviewCanvas::TPreviewCanvas(QWidget* parent) : QWidget(parent) {
    setMinimumSize(256, 256);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::CrossCursor);
    // The arrow keys move the light: the area takes the focus, by click or Tab.
    setFocusPolicy(Qt::StrongFocus);
}

void TPreviewCanvas::SetPicture(std::shared_ptr<const NormalPicture> picture) {
    picture_ = std::move(picture);
    message_.clear();
    ClampPan();
    update();
    emit ZoomChanged();
}

void TPreviewCanvas::SetView(PreviewView view) {
    view_ = view;
    setCursor(view == PreviewView::Lit ? Qt::CrossCursor : Qt::OpenHandCursor);
    update();
}

void TPreviewCanvas::SetFit(bool fit) {
    if (!fit && fit_) zoom_ = FitZoom();
    fit_ = fit;
    ClampPan();
    update();
    emit ZoomChanged();
}

void TPreviewCanvas::SetZoom(double zoom) {
    const QSizeF area = ScreenSize();
    ZoomAround(zoom, QPointF(area.width() / 2, area.height() / 2), false);
}

void TPreviewCanvas::SetLight(const PreviewLight& light) {
    light_ = light;
    update();
}

void TPreviewCanvas::SetMessage(const QString& message) {
    message_ = message;
    update();
}

void TPreviewCanvas::SetWarning(const QString& warning) {
    if (warning == warning_) return;
    warning_ = warning;
    update();
}

double TPreviewCanvas::Ratio() const { return devicePixelRatioF(); }

QSizeF TPreviewCanvas::ScreenSize() const { return QSizeF(size()) * Ratio(); }

double TPreviewCanvas::FitZoom() const {
    if (!picture_ || picture_->Width <= 0 || picture_->Height <= 0) return 1.0;
    const QSizeF area = ScreenSize();
    return std::min({area.width() / picture_->Width, area.height() / picture_->Height, kMostFitZoom});
}

double TPreviewCanvas::Zoom() const { return fit_ ? FitZoom() : zoom_; }

QPointF TPreviewCanvas::MapPointAt(const QPointF& position) const {
    if (!picture_) return {};
    return (position * Ratio() - Placed().topLeft()) / Zoom();
}

QRectF TPreviewCanvas::Placed() const {
    const double zoom = Zoom();
    const QSizeF area = ScreenSize();
    const double w = picture_->Width * zoom, h = picture_->Height * zoom;
    // Centred along a side where it is smaller than the area, else panned.
    const double x = w <= area.width() ? (area.width() - w) / 2 : -pan_.x();
    const double y = h <= area.height() ? (area.height() - h) / 2 : -pan_.y();
    return {x, y, w, h};
}

void TPreviewCanvas::ClampPan() {
    if (!picture_) return;
    const double zoom = Zoom();
    const QSizeF area = ScreenSize();
    const double spareX = std::max(0.0, picture_->Width * zoom - area.width());
    const double spareY = std::max(0.0, picture_->Height * zoom - area.height());
    pan_ = {std::clamp(pan_.x(), 0.0, spareX), std::clamp(pan_.y(), 0.0, spareY)};
}

void TPreviewCanvas::ZoomAround(double zoom, const QPointF& anchor, bool leastFit) {
    if (!picture_) return;
    const double fitted = FitZoom();
    // Up to 8:1 (a picture whose fit is larger only fits), and for the
    // wheel down to fit.
    zoom = std::min(zoom, std::max(kMostZoom, fitted));
    if (leastFit && zoom <= fitted * (1 + 1e-9)) {
        SetFit(true);
        return;
    }
    const QRectF before = Placed();
    const QPointF mapPoint = (anchor - before.topLeft()) / Zoom();
    fit_ = false;
    zoom_ = zoom;
    pan_ = mapPoint * zoom - anchor;
    ClampPan();
    update();
    emit ZoomChanged();
}

void TPreviewCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kCanvasBackground);
    if (!message_.isEmpty() || !picture_ || picture_->Width <= 0 || picture_->Height <= 0) {
        painter.setPen(Qt::white);
        painter.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, message_);
        return;
    }
    // Sampled and shaded at the screen's own pixels, and drawn as such.
    const double ratio = Ratio();
    const QRectF placed = Placed();
    const QSize area = ScreenSize().toSize();
    const QRect visible = placed.toAlignedRect() & QRect(QPoint(0, 0), area);
    if (!visible.isEmpty()) {
        // Each screen pixel shows the picture pixel under its centre.
        std::vector<std::uint8_t> sampled(static_cast<std::size_t>(visible.width()) * visible.height() *
                                          kEntryBytes);
        SamplePicture(picture_->Entries.data(), picture_->Width, picture_->Height, Zoom(),
                      visible.left() - placed.left(), visible.top() - placed.top(), visible.width(),
                      visible.height(), sampled.data());
        QImage image(visible.size(), QImage::Format_RGB32);
        auto* pixels = reinterpret_cast<std::uint32_t*>(image.bits());
        const std::ptrdiff_t stride = image.bytesPerLine() / 4;
        const std::ptrdiff_t sampledStride = std::ptrdiff_t{visible.width()} * kEntryBytes;
        if (view_ == PreviewView::Lit) {
            ShadeNormals(sampled.data(), sampledStride, kEntryBytes, visible.width(), visible.height(), light_,
                         pixels, stride);
        } else {
            for (int j = 0; j < visible.height(); ++j) {
                const std::uint8_t* p = sampled.data() + j * sampledStride;
                std::uint32_t* o = pixels + j * stride;
                for (int i = 0; i < visible.width(); ++i, p += kEntryBytes) {
                    o[i] = view_ == PreviewView::Colours
                               ? 0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]
                               : 0xFF000000u | std::uint32_t{p[3]} * 0x010101u;
                }
            }
        }
        image.setDevicePixelRatio(ratio);
        painter.drawImage(QPointF(visible.left() / ratio, visible.top() / ratio), image);
    }
    if (!warning_.isEmpty()) {
        // The write would fail: said over the picture's bottom, which stays in view.
        const int line = fontMetrics().height() + 8;
        const QRect band(0, height() - line, width(), line);
        painter.fillRect(band, kWarningBackground);
        painter.setPen(Qt::white);
        painter.drawText(band.adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextSingleLine, warning_);
    }
}

void TPreviewCanvas::PlaceLight(const QPointF& at) {
    lightAt_ = at;
    SetLight(LightToward(at.x(), at.y()));
}

void TPreviewCanvas::MoveLightTo(const QPointF& point) {
    // The area's shorter half is the unit: the edges of a square area put
    // the light on the horizon.
    const double unit = std::max(1.0, std::min(width(), height()) / 2.0);
    PlaceLight({(point.x() - width() / 2.0) / unit, (height() / 2.0 - point.y()) / unit});
}

void TPreviewCanvas::mousePressEvent(QMouseEvent* event) {
    dragFrom_ = event->position();
    if (event->button() == Qt::LeftButton && view_ == PreviewView::Lit) MoveLightTo(event->position());
}

void TPreviewCanvas::mouseMoveEvent(QMouseEvent* event) {
    const bool lightDrag = (event->buttons() & Qt::LeftButton) && view_ == PreviewView::Lit;
    if (lightDrag) {
        MoveLightTo(event->position());
        return;
    }
    if (event->buttons() & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton)) {
        pan_ -= (event->position() - dragFrom_) * Ratio();
        dragFrom_ = event->position();
        ClampPan();
        update();
    }
}

void TPreviewCanvas::wheelEvent(QWheelEvent* event) {
    const QPoint steps = event->angleDelta() / 8;  // in degrees, 15 a notch
    if ((event->modifiers() & Qt::ShiftModifier) || steps.y() == 0) {
        // Shift with the wheel, or a sideways wheel, pans sideways.
        pan_ -= QPointF(steps.y() != 0 ? steps.y() : steps.x(), 0) * 4 * Ratio();
        ClampPan();
        update();
        return;
    }
    // A notch is a step in or out, around the point under the pointer.
    const double zoom = Zoom();
    ZoomAround(steps.y() > 0 ? StepUp(zoom) : StepDown(zoom), event->position() * Ratio(), true);
}

void TPreviewCanvas::keyPressEvent(QKeyEvent* event) {
    QPointF move;
    switch (event->key()) {
        case Qt::Key_Left:
            move = {-kLightStep, 0};
            break;
        case Qt::Key_Right:
            move = {kLightStep, 0};
            break;
        case Qt::Key_Up:
            move = {0, kLightStep};
            break;
        case Qt::Key_Down:
            move = {0, -kLightStep};
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    // The light moves within the circle whose edge is the horizon.
    QPointF at = lightAt_ + move;
    const double length = std::hypot(at.x(), at.y());
    if (length > 1.0) at /= length;
    PlaceLight(at);
}

void TPreviewCanvas::resizeEvent(QResizeEvent*) {
    ClampPan();
    emit ZoomChanged();
}

TwndPreview::TwndPreview(QWidget* parent, PreviewComputer compute)
    : QWidget(parent, Qt::Window), compute_(std::move(compute)) {
    if (!compute_) compute_ = [](const WriteCommandInputs& inputs) { return NormalMapInMemory(inputs); };
    setObjectName("wndPreview");
    setWindowTitle(QStringLiteral("Просмотр карты нормалей"));
    resize(640, 560);
    // Smaller where the screen is (a large scale factor), so that it lies whole on it.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        resize(size().boundedTo(screen->availableGeometry().size() * 9 / 10));

    canvas_ = new TPreviewCanvas(this);
    canvas_->setObjectName("pbPicture");
    progress_ = new QProgressBar(this);
    progress_->setObjectName("pgPreview");
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    progress_->hide();
    stage_ = new QLabel(this);
    stage_->setObjectName("lbPreviewStage");
    QFont stageFont = stage_->font();
    stageFont.setPointSizeF(stageFont.pointSizeF() * 0.85);
    stage_->setFont(stageFont);
    stage_->hide();

    rbLit_ = new QRadioButton(QStringLiteral("Освещение"), this);
    rbLit_->setObjectName("rbLit");
    rbColours_ = new QRadioButton(QStringLiteral("Цвета нормалей"), this);
    rbColours_->setObjectName("rbColours");
    rbHeights_ = new QRadioButton(QStringLiteral("Карта высот"), this);
    rbHeights_->setObjectName("rbHeights");
    rbLit_->setChecked(true);
    btFit_ = new QPushButton(QStringLiteral("Вписать"), this);
    btFit_->setObjectName("btFit");
    btActualSize_ = new QPushButton(QStringLiteral("1:1"), this);
    btActualSize_->setObjectName("btActualSize");
    for (QPushButton* button : {btFit_, btActualSize_}) button->setCheckable(true);
    btFit_->setChecked(true);
    // A click on the controls leaves the focus on the picture, whose arrow
    // keys move the light; Tab still reaches them.
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{rbLit_, rbColours_, rbHeights_, btFit_,
                                                                          btActualSize_})
        button->setFocusPolicy(Qt::TabFocus);

    auto* bar = new QHBoxLayout;
    bar->addWidget(rbLit_);
    bar->addWidget(rbColours_);
    bar->addWidget(rbHeights_);
    bar->addStretch();
    bar->addWidget(btFit_);
    bar->addWidget(btActualSize_);
    auto* working = new QHBoxLayout;
    working->addWidget(stage_);
    working->addWidget(progress_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(canvas_, 1);
    layout->addLayout(working);
    canvas_->setFocus();

    connect(rbLit_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) canvas_->SetView(PreviewView::Lit);
    });
    connect(rbColours_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) canvas_->SetView(PreviewView::Colours);
    });
    connect(rbHeights_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) canvas_->SetView(PreviewView::Heights);
    });
    // "Вписать" fits, "1:1" shows a map pixel per screen pixel; each is
    // checked while the picture is shown so, neither at the wheel's other steps.
    connect(btFit_, &QPushButton::clicked, this, [this] { canvas_->SetFit(true); });
    connect(btActualSize_, &QPushButton::clicked, this, [this] { canvas_->SetZoom(1.0); });
    connect(canvas_, &TPreviewCanvas::ZoomChanged, this, &TwndPreview::SyncZoomButtons);

    // Escape closes the preview.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    worker_ = std::thread([this] { Work(); });
}

TwndPreview::~TwndPreview() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
        ++generation_;  // stops the work under way at its next report
    }
    wake_.notify_all();
    worker_.join();
}

void TwndPreview::SyncZoomButtons() {
    btFit_->setChecked(canvas_->Fitted());
    btActualSize_->setChecked(!canvas_->Fitted() && canvas_->Zoom() == 1.0);
}

void TwndPreview::Request(const WriteCommandInputs& inputs, bool again) {
    normalMapName_ = inputs.NormalMapFileName;
    const std::string key = PictureKey(inputs);
    if (again || key != pictureKey_) {
        pictureKey_ = key;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            pending_ = inputs;
            ++generation_;
        }
        busy_ = true;
        requestClock_.start();
        wake_.notify_all();
        return;
    }
    // Only the name or the format changed: the picture stays, and whether
    // the write would fail is shown at once.
    ShowNameProblem();
    if (!busy_) emit Shown();
}

void TwndPreview::ShowNameProblem() {
    canvas_->SetWarning(computeMessage_.isEmpty() ? NormalMapNameProblem(normalMapName_) : QString());
}

void TwndPreview::closeEvent(QCloseEvent* event) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        pending_.reset();
        ++generation_;  // the work under way stops, its result is dropped
    }
    busy_ = false;
    pictureKey_.reset();
    computeMessage_.clear();
    progress_->hide();
    stage_->hide();
    canvas_->SetPicture(nullptr);
    canvas_->SetWarning({});
    QWidget::closeEvent(event);
}

void TwndPreview::Work() {
    for (;;) {
        WriteCommandInputs inputs;
        std::uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return quit_ || pending_.has_value(); });
            if (quit_) return;
            inputs = std::move(*pending_);
            pending_.reset();
            generation = generation_;
        }
        // A newer request, or closing, stops this one at its next report,
        // at whatever stage.
        inputs.Progress = [this, generation](const ProgressStep& step) {
            if (generation_ != generation) return false;
            QMetaObject::invokeMethod(
                this, [this, generation, step] { ShowProgress(generation, step); }, Qt::QueuedConnection);
            return true;
        };
        std::shared_ptr<const NormalPicture> picture;
        QString message;
        try {
            picture = std::make_shared<const NormalPicture>(compute_(inputs));
        } catch (...) {
            message = QString::fromStdString(MessageForDisplay(MessageOfException(std::current_exception())));
        }
        if (generation_ != generation) continue;  // stale: a newer request is waiting or under way
        // Queued to the window's thread; dropped if the window is gone.
        QMetaObject::invokeMethod(
            this, [this, generation, picture, message] { Finish(generation, picture, message); }, Qt::QueuedConnection);
    }
}

void TwndPreview::ShowProgress(std::uint64_t generation, ProgressStep step) {
    if (generation != generation_ || !busy_ || requestClock_.elapsed() < kQuietMilliseconds) return;
    // Each stage moves the bar from its start to its end; the label names it.
    const double share = step.Total > 0 ? std::clamp(static_cast<double>(step.Done) / step.Total, 0.0, 1.0) : 0.0;
    progress_->setValue(static_cast<int>(share * 1000));
    stage_->setText(QString::fromUtf8(StageText(step.Stage)));
    progress_->show();
    stage_->show();
}

void TwndPreview::Finish(std::uint64_t generation, std::shared_ptr<const NormalPicture> picture,
                         const QString& message) {
    if (generation != generation_) return;
    busy_ = false;
    progress_->hide();
    stage_->hide();
    computeMessage_ = message;
    if (picture)
        canvas_->SetPicture(std::move(picture));
    else
        canvas_->SetMessage(message);
    ShowNameProblem();
    emit Shown();
}

}  // namespace quilvane
