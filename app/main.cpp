#include "application.h"
#include "batch.h"
#include "commandline.h"
#include "fdbudget.h"
#include "fieldmemory.h"
#include "groupbox.h"
#include "script.h"
#include "unit1.h"

#include <QSettings>

#include <cstdio>
#include <future>

#include <fontconfig/fontconfig.h>

int main(int argc, char **argv)
{
    TStartRequest start;
    if (const std::optional<int> done = HandleCommandLine(argc, argv, start))
        return *done;
    // No window, so no GUI application object: no display is opened.
    if (start.Batch)
        return RunBatch(argc, argv, start);
    // A script that cannot run is refused before any window opens.
    std::shared_ptr<const TScript> script;
    if (!start.Script.isEmpty()) {
        TParsedScript parsed = LoadScript(start.Script);
        if (!parsed.Ok()) {
            std::fprintf(stderr, "linetalk: %s\n", qPrintable(parsed.Error.Text()));
            return BatchRefused;
        }
        script = std::make_shared<const TScript>(std::move(parsed.Script));
    }

    // A user who opens many connections meets the soft limit (often 1024)
    // long before the hard one.
    fdbudget::RaiseLimit();
    // Reading the font configuration is a third of the start, and nothing of
    // it needs the display: it goes on while the application connects to
    // the display, and the window waits only for what is left of it. The
    // group boxes' frame image is read there too, for the first paint. Where
    // no thread can be made, both are read in wait() as they would have been.
    std::future<void> fonts = std::async(std::launch::async | std::launch::deferred, [] {
        FcInit();
        TGroupBox::ReadFrameImageAhead();
    });
    TApplication application(argc, argv);
    fonts.wait();
    TForm1 Form1;
    Form1.RememberFields(std::make_unique<TFieldMemory>(std::make_unique<QSettings>()));
    Form1.show();
    Form1.SetStartScript(script);
    if (!start.ListenPort.isEmpty())
        Form1.ListenAtStart(start.ListenPort, start.TLS);
    if (!start.Host.isEmpty())
        Form1.ConnectAtStart(start.Host, start.Port, start.TLS);
    return application.exec();
}
