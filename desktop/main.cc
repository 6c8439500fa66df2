// varnel-core: the desktop core's entry.
#include "desktop/app.h"

int main(int argc, char** argv) { return varnel::desktop::Main(argc, argv); }
