#include "application.h"
#include "batch.h"
#include "commandline.h"
#include "fdbudget.h"
#include "fieldmemory.h"
#include "tlssetup.h"
#include "unit1.h"

#include <QSettings>

int main(int argc, char **argv)
{
    TStartRequest start;
    if (const std::optional<int> done = HandleCommandLine(argc, argv, start))
        return *done;
    // No window, so no GUI application object: no display is opened.
    if (start.Batch)
        return RunBatch(argc, argv, start);

    // A user who opens many connections meets the soft limit (often 1024)
    // long before the hard one.
    fdbudget::RaiseLimit();
    TApplication application(argc, argv);
    // The system's certificates are read on a worker from the start, so
    // that no TLS connection ever waits for them on the window's thread.
    tlssetup::PrepareSystemClient();
    TForm1 Form1;
    Form1.RememberFields(std::make_unique<TFieldMemory>(std::make_unique<QSettings>()));
    Form1.show();
    if (!start.ListenPort.isEmpty())
        Form1.ListenAtStart(start.ListenPort, start.TLS);
    if (!start.Host.isEmpty())
        Form1.ConnectAtStart(start.Host, start.Port, start.TLS);
    return application.exec();
}
