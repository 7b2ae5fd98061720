#include "application.h"
#include "commandline.h"
#include "unit1.h"

int main(int argc, char **argv)
{
    if (const std::optional<int> done = HandleCommandLine(argc, argv))
        return *done;

    TApplication application(argc, argv);
    TForm1 Form1;
    Form1.show();
    return application.exec();
}
