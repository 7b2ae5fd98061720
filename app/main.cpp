#include "application.h"
#include "unit1.h"

int main()
{
    // The program takes no arguments; Qt still wants argc/argv of its own.
    int argc = 1;
    char name[] = "linetalk";
    char *argv[] = {name, nullptr};
    TApplication application(argc, argv);

    TForm1 Form1;
    Form1.show();
    return application.exec();
}
