// The service's discovery description.
#pragma once

#include "framework/discovery/resource.h"

namespace vardel::routing {

// resource_name "vardel", resource_type "app", resource_full_name "Vardel",
// version "1", instance_id "1", author the support address set at build
// time (VARDEL_AUTHOR_EMAIL); everything else empty, maps null.
framework::discovery::Resource GetDiscoveryResource();

}  // namespace vardel::routing
