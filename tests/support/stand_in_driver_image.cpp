// An ELF shared object that the service tests register as a driver binary
// while the capture driver is not built in this tree.
extern "C" int tarvonioStandInDriverImage() { return 0; }
