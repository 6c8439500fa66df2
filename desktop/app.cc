#include "desktop/app.h"

namespace varnel::desktop {

int Main(int, char**) { return 0; }

}  // namespace varnel::desktop
