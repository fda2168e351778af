// The fake Cindervale service for the demo: serves the demo catalogue on
// 127.0.0.1, prints its URL on the first line of standard output and runs
// until standard input closes or it is terminated.
#include <iostream>
#include <unistd.h>

#include "support/demo_catalog.h"
#include "support/fake_service.h"
#include "support/owner_service.h"

int main() {
  cv::test::FakeService svc;
  cv::test::DemoCatalog catalog(svc);
  // Owner pairing: opening the approval link approves it.
  cv::test::OwnerServiceFake owner(svc);
  owner.approveOnVisit();
  std::cout << svc.url() << std::endl;
  // Wait until the parent closes our input or stops us.
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
