// The configurator's side of the site register: records of what it
// identified and changed, and the check before Program. The register is
// opened after the first window shows; what start-up identified waits until
// then.
#pragma once

#include <string>

// Start-up has shown its window: the register is opened now (a shared one may
// take its connect time-out) and the records that waited are written.
void SiteRegisterWindowShown(void);
// The unit in comMgr was just identified.
void SiteRegisterIdentified(void);
// The check before Program: true when Program may go on (no conflict, the
// user said Yes, or the register could not be asked). Notes go to the status
// bar and stderr.
bool SiteRegisterAllowsProgram(void);
// Program went through: the values in comMgr are the unit's now.
void SiteRegisterProgrammed(void);
// Calibration (reset: the factory calibration), erase, an upload to path.
void SiteRegisterCalibrated(bool reset);
void SiteRegisterErased(void);
void SiteRegisterUploaded(const std::string &path);
// Opens the register when it is not yet open: false when it cannot be used.
bool SiteRegisterReady(void);
// What the status bar adds: records waiting for the shared register, the last
// note of a check. "" when there is nothing to say.
std::string SiteRegisterStatus(void);
