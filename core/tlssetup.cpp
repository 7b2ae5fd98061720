#include "tlssetup.h"

#include "tls.h"

#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace tlssetup {

namespace {

std::atomic<bool> Ready{false};
std::once_flag Started;

// Tells the waiting connections, on the thread that started the work.
class THerald : public QObject {
    Q_OBJECT
signals:
    void Made();
};

THerald *Herald()
{
    // Made by the first caller, on its thread (the GUI thread), and kept
    // for the life of the program: waiters may come at any time, and the
    // worker may finish after the application object is gone.
    static THerald *const Made = new THerald;
    return Made;
}

} // namespace

void PrepareSystemClient()
{
    std::call_once(Started, [] {
        THerald *herald = Herald();
        QThreadPool::globalInstance()->start([herald] {
            (void)tls::TTLSContext::SystemClient();
            // The pool keeps this thread for later work, and may still keep
            // it when the program ends: what OpenSSL keeps per thread (its
            // random generators) goes now, not never.
            tls::ReleaseThreadState();
            Ready.store(true);
            QMetaObject::invokeMethod(herald, &THerald::Made, Qt::QueuedConnection);
        });
    });
}

bool SystemClientReady()
{
    return Ready.load();
}

void WhenSystemClientReady(QObject *AReceiver, std::function<void()> ARun)
{
    PrepareSystemClient();
    if (SystemClientReady()) {
        QTimer::singleShot(0, AReceiver, std::move(ARun));
        return;
    }
    // Made meanwhile, its news is still queued behind this call: nothing is
    // missed by connecting now.
    QObject::connect(Herald(), &THerald::Made, AReceiver, std::move(ARun), Qt::SingleShotConnection);
}

} // namespace tlssetup

#include "tlssetup.moc"
