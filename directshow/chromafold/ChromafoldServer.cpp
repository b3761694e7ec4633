// The server's class table and its self-registration.
#include "Chromafold.h"
#include "ChromafoldProperties.h"

namespace {

const WCHAR kName[] = u"ZNT Raw to RGB32 converter";

// The null subtype stands for any video subtype, so the registration tells nothing of the accepted
// formats; CheckInputType decides those at connection.
const AMOVIESETUP_MEDIATYPE kPinTypes = {&MEDIATYPE_Video, &GUID_NULL};

WCHAR kInput[] = u"Input";
WCHAR kOutput[] = u"Output";

const AMOVIESETUP_PIN kPins[] = {
    {kInput, FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"Output", 1, &kPinTypes},
    {kOutput, FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"Input", 1, &kPinTypes},
};

// MERIT_DO_NOT_USE keeps automatic graph building from picking the filter, so a program has to add
// it itself. The 2 is the number of entries in kPins.
const AMOVIESETUP_FILTER kSetup = {&CLSID_Chromafold, kName, MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

// The page carries no setup data, so it is registered as a COM class but not as a filter.
CFactoryTemplate g_Templates[] = {
    {kName, &CLSID_Chromafold, tv::chromafold::Chromafold::CreateInstance, nullptr, &kSetup},
    {u"ZNT Raw to RGB32 converter Property Page", &CLSID_ChromafoldProperties,
     tv::chromafold::ChromafoldProperties::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return AMovieDllRegisterServer2(TRUE);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return AMovieDllRegisterServer2(FALSE);
}
