#pragma once

// What coretest::ScanHarness::start() wires beyond the types it registers
// (CoreTest compares those with the core's registry). Each wiring is either
// one the core object makes too, which CoreStartUpIT checks on a core
// started as the program starts it, or one only the harness makes, with why.
// A wiring added to the harness goes into one of the two lists.

namespace coretest {

inline const char* const SCAN_HARNESS_WIRINGS[] = {
    "the configuration store's listener: the external configuration handler",
    "the configuration store's listener: the certificate manager",
    "the configuration store's listener: the synchronous scans' monitor",
    "the configuration store's validator: the external scanners",
    "the configuration store's validator: the external actions",
    "the configuration store's validator: the synchronous scans' time-out",
    "the configuration store's default: the synchronous scans' time-out",
    "the configuration store's feature: the rules",
    "the status manager's rule feature",
    "the engine kernel's status events booked",
    "the thread started: the synchronous scans' monitor",
    "the thread started: the download engine",
    "the download engine's outbound policy: the registry's",
    "the outbound policy's own ports: the front end's",
    "the REST backend's largest upload: the rules'",
    "the run context's body transfer chunk size",
};

struct HarnessOnlyWiring
{
    const char* wiring;
    const char* reason;
};

inline const HarnessOnlyWiring SCAN_HARNESS_ONLY_WIRINGS[] = {
    {"the engine kernel's status events booked by the harness itself, each fed to the status manager",
     "the harness has no update pool; in the core the update pool books the event (checked above) and feeds the "
     "status manager (CoreUpdatePoolIT)"},
    {"the engine kernel's status fetched once at start into the status manager",
     "the same: the core's update pool loads the engines, and each load's status event reaches the status manager"},
    {"canned callers (sessions, API keys and roles of the test's making)",
     "test identities; the core's user manager reads the accounts of the database and the authentication module"},
    {"the policy store over the test's policy document",
     "the core's rules live in its schema configuration, loaded from the database"},
    {"the quarantine without the cloud request store",
     "the road's tests send nothing to the cloud; the core hands its quarantine the cloud request store"},
    {"the REST backend without certificate manager, network manager or module (backendtest::ServedBackend)",
     "the road is plain HTTP on loopback; the core hands its backend all three for HTTPS and its module's threads"},
    {"the hub's broker client stopped after its start (hub deployments)",
     "the hub is played by the test and only sends; every core takes messages"},
};

} // namespace coretest
