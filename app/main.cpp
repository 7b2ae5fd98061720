#include "application.h"
#include "commandline.h"
#include "fdbudget.h"
#include "fieldmemory.h"
#include "unit1.h"

#include <QSettings>

int main(int argc, char **argv)
{
    if (const std::optional<int> done = HandleCommandLine(argc, argv))
        return *done;

    // A user who opens many connections meets the soft limit (often 1024)
    // long before the hard one.
    fdbudget::RaiseLimit();
    TApplication application(argc, argv);
    TForm1 Form1;
    Form1.RememberFields(std::make_unique<TFieldMemory>(std::make_unique<QSettings>()));
    Form1.show();
    return application.exec();
}
