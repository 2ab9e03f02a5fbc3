// vardel-loadbench-bare: the bare MQTT client that vardel-loadbench compares
// the service with (see bare_client.h). A program of its own, linked only
// with what it uses and reading its few options by hand, so that its memory
// is that of a bare client. vardel-loadbench starts it; it is not meant to be
// run by hand.
//
//   vardel-loadbench-bare --port P --request-topic T --event-topic E
//                         --control C [--host H] [--id I] [--reply-file F]
//
// Exit status 2 for a malformed command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/loadbench/bare_client.h"

int main(int argc, char** argv) {
  loadbench::BareOptions o;
  o.port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--host")
      o.host = value;
    else if (key == "--port")
      o.port = std::atoi(value.c_str());
    else if (key == "--id")
      o.client_id = value;
    else if (key == "--request-topic")
      o.request_topic = value;
    else if (key == "--event-topic")
      o.event_topic = value;
    else if (key == "--control")
      o.control = value;
    else if (key == "--reply-file")
      o.reply_file = value;
    else {
      std::fprintf(stderr, "vardel-loadbench-bare: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 != 1 || o.port <= 0 || o.request_topic.empty() || o.event_topic.empty() ||
      o.control.empty()) {
    std::fprintf(stderr,
                 "vardel-loadbench-bare: give --port, --request-topic, --event-topic "
                 "and --control (each with a value)\n");
    return 2;
  }
  return loadbench::RunBareClient(o);
}
