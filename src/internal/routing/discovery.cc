#include "src/internal/routing/discovery.h"

namespace vardel::routing {

framework::discovery::Resource GetDiscoveryResource() {
  framework::discovery::Resource r;
  r.ResourceName = "vardel";
  r.ResourceType = "app";
  r.ResourceFullName = "Vardel";
  r.Author = VARDEL_AUTHOR_EMAIL;
  r.Version = "1";
  r.InstanceID = "1";
  return r;
}

}  // namespace vardel::routing
