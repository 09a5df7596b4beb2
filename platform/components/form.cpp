/*
 * Runs a top-level window: controls register while it is built, Loaded then links them into the
 * tab chain, and the overrides handle later events. Calls from other threads arrive as posted
 * events that event() unpacks on the UI thread. Queued calls and OnClose go through
 * Application->Dispatch, so their exceptions do not unwind into Qt's event loop; the application
 * object must exist by then.
 */
#include "components/form.h"

#include "components/application.h"
#include "components/thread_annotations.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>

#include <algorithm>

namespace {

// The registered number is not handed out twice in the process, so matching it in event()
// justifies the static_cast there.
const QEvent::Type QueuedCallType = static_cast<QEvent::Type>(QEvent::registerEventType());

class QueuedCallEvent : public QEvent {
public:
    explicit QueuedCallEvent(std::function<void()> call) : QEvent(QueuedCallType), call_(std::move(call))
    {
        HANDOFF_RELEASE(this);
    }
    QueuedCallEvent(const QueuedCallEvent&) = delete;
    QueuedCallEvent& operator=(const QueuedCallEvent&) = delete;
    // Qt deletes pending events of a destroyed window on the UI thread.
    ~QueuedCallEvent() override { HANDOFF_ACQUIRE(this); }

    void Run() { call_(); }

private:
    std::function<void()> call_;
};

}  // namespace

TForm::TForm()
{
    setAttribute(Qt::WA_DeleteOnClose, false);  // the application object owns the window
}

std::string TForm::Caption() const
{
    return windowTitle().toLocal8Bit().toStdString();
}

void TForm::SetCaption(const std::string& caption)
{
    setWindowTitle(QString::fromLocal8Bit(caption));
}

void TForm::SetClientSize(int width, int height)
{
    resize(width, height);
}

void TForm::SetPlace(int left, int top)
{
    move(left, top);
}

void TForm::SetDesignFont(const std::string& family, int pixelHeight)
{
    QFont font(QString::fromLocal8Bit(family));
    font.setPixelSize(pixelHeight);
    setFont(font);
}

void TForm::QueueOnUiThread(std::function<void()> call)
{
    // Allocated with new because postEvent takes ownership and Qt deletes the event after
    // delivery.
    auto* event = new QueuedCallEvent(std::move(call));
    HANDOFF_RELEASE(this);  // event() reads the event's type before it knows it is ours
    QCoreApplication::postEvent(this, event);
}

void TForm::AddTabStop(QWidget* control, int tabOrder)
{
    tabStops_.push_back({tabOrder, control});
}

void TForm::AlignToBottom(QWidget* control)
{
    bottomAligned_ = control;
}

void TForm::Loaded()
{
    // A stable sort keeps controls with equal tab orders in the order they registered.
    std::stable_sort(tabStops_.begin(), tabStops_.end(),
                     [](const TabStop& a, const TabStop& b) { return a.order < b.order; });
    for (std::size_t i = 1; i < tabStops_.size(); ++i)
        QWidget::setTabOrder(tabStops_[i - 1].control, tabStops_[i].control);
    if (!tabStops_.empty()) tabStops_.front().control->setFocus();
}

bool TForm::event(QEvent* event)
{
    HANDOFF_ACQUIRE(this);
    if (event->type() == QueuedCallType) {
        auto* queued = static_cast<QueuedCallEvent*>(event);
        Application->Dispatch([queued] { queued->Run(); });
        return true;
    }
    return QWidget::event(event);
}

void TForm::closeEvent(QCloseEvent* event)
{
    // This default stands when no handler is set or the handler throws before choosing, so the
    // window then closes; only caNone keeps it open.
    TCloseAction action = caHide;
    Application->Dispatch([&] {
        if (OnClose) OnClose(this, action);
    });
    if (action == caNone) {
        event->ignore();
        return;
    }
    event->accept();
    if (Application->MainForm() == this) QCoreApplication::quit();
}

void TForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (bottomAligned_) {
        int height = bottomAligned_->height();
        // The control keeps its height and takes the full width: 20 pixels high in a 300 pixel
        // window, its top lands at 280.
        bottomAligned_->setGeometry(0, this->height() - height, width(), height);
    }
}
