#pragma once

namespace varnel::desktop {

// The whole life of the process: start-up, the wait and the shutdown.
int Main(int argc, char** argv);

}  // namespace varnel::desktop
