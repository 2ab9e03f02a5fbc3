/*
 * Builds the fixed discovery description; the author comes from the VARDEL_AUTHOR_EMAIL build-time
 * macro.
 */
#include "src/internal/routing/discovery.h"

namespace vardel::routing {

framework::discovery::Resource GetDiscoveryResource() {
  framework::discovery::Resource r;
  r.resource_name = "vardel";
  r.resource_type = "app";
  r.resource_full_name = "Vardel";
  r.author = VARDEL_AUTHOR_EMAIL;
  r.version = "1";
  r.instance_id = "1";
  return r;
}

}  // namespace vardel::routing
