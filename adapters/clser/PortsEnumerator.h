// The library's list of Camera Link serial ports: one record per card port, made
// once while the library loads and kept until it unloads. A record's address is
// the serialRef the API hands out.
//
// Thread-safety: thread-safe. The list never changes after construction; a
// record's card handle is guarded by the library lock (Lock()).
#pragma once

#include <windows.h>

#include <list>

#include "nuvgrb/NUVGRB.h"
#include "nuvgrb/NUVGRB_grab.h"

struct SerialPortRecord {
  NUVGRB_EnumData enumData;  // the card's enumeration record (points into the enumeration)
  DWORD portIndex;           // 0 or 1
  DWORD cardType;            // NUVGRB_DEVICE_TV or NUVGRB_DEVICE_TVEX
  hNUVGRB card;              // guarded by the library lock; NULL while the port is closed
};

class CPortsEnumerator {
 public:
  CPortsEnumerator();
  // Closes the card handles of ports still open, then the enumeration.
  virtual ~CPortsEnumerator();
  CPortsEnumerator(const CPortsEnumerator&) = delete;
  CPortsEnumerator& operator=(const CPortsEnumerator&) = delete;

  unsigned Count() const { return m_count; }
  // The record at a serial index; nullptr when the index is out of range.
  SerialPortRecord* At(unsigned index);
  // The record whose address is serialRef; nullptr for any other value.
  SerialPortRecord* Find(const void* serialRef);
  // Opening and closing ports hold it.
  HANDLE Lock() const { return m_lock; }

 private:
  std::list<SerialPortRecord> m_ports;  // in serial-index order
  unsigned m_count = 0;
  hDevEnum m_enum = nullptr;  // open for the library's life: the records point into it
  HANDLE m_lock = nullptr;
};

// The library's one list.
CPortsEnumerator& Ports();
