#include "main/runloop.hpp"

namespace app {

// Until the stream client lands, a complete set of answers ends the run here.
int RunLoop(std::string_view /*endpoint*/, const protocol::Request& /*req*/) { return 0; }

}  // namespace app
