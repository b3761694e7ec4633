#include "PortsEnumerator.h"

#include <setupapi.h>

#include <string_view>

namespace {

std::u16string_view PathOf(const SerialPortRecord& record) {
  const NUVGRB_DeviceDetail* detail = record.enumData.DeviceInterfaceDetail;
  if (!detail) return {};
  return reinterpret_cast<const char16_t*>(detail->DevicePath);
}

// Built while the library loads, after the SDK copy's own objects (the log and the
// CardBus stand-in), and destroyed before them.
CPortsEnumerator g_ports;

}  // namespace

CPortsEnumerator& Ports() {
  return g_ports;
}

CPortsEnumerator::CPortsEnumerator() {
  m_lock = CreateMutexW(nullptr, FALSE, nullptr);
  m_enum = NUVGRB_EnumInit();
  if (!m_enum) return;
  for (;;) {
    NUVGRB_EnumData data = {};
    data.cbSize = NUVGRB_ENUM_DATA_SIZE;
    if (NUVGRB_EnumNext(m_enum, &data) != NUVGRB_OK) break;
    const uint32_t type = NUVGRB_GetDeviceTypeEx(data.DeviceInterfaceDetail);
    const DWORD ports = type == NUVGRB_DEVICE_TV ? 1 : type == NUVGRB_DEVICE_TVEX ? 2 : 0;
    for (DWORD port = 0; port < ports; ++port) {
      m_ports.push_back({data, port, type, nullptr});
      ++m_count;
    }
  }
  // std::list::sort is a stable merge sort; a path compares by unsigned code
  // units, a prefix before the longer path.
  m_ports.sort([](const SerialPortRecord& a, const SerialPortRecord& b) {
    const int order = PathOf(a).compare(PathOf(b));
    return order != 0 ? order < 0 : a.portIndex < b.portIndex;
  });
}

CPortsEnumerator::~CPortsEnumerator() {
  // A card handle left open would keep its serial line claimed and the SDK
  // copy's hot-plug waits pointing into this library after it is unmapped.
  for (SerialPortRecord& record : m_ports) {
    if (record.card) NUVGRB_Done(record.card);
    record.card = nullptr;
  }
  m_ports.clear();
  m_count = 0;
  if (m_enum) NUVGRB_EnumClose(m_enum);
  m_enum = nullptr;
  if (m_lock) CloseHandle(m_lock);
}

SerialPortRecord* CPortsEnumerator::At(unsigned index) {
  if (index >= m_count) return nullptr;
  auto it = m_ports.begin();
  std::advance(it, index);
  return &*it;
}

SerialPortRecord* CPortsEnumerator::Find(const void* serialRef) {
  if (!serialRef) return nullptr;
  for (SerialPortRecord& record : m_ports)
    if (&record == serialRef) return &record;
  return nullptr;
}
