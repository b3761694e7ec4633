/* The Camera Link serial interface (API version 1.1) of the cards: libclserznt.so.
 *
 * One serial port per card port, in the order of the cards' device paths (port 0
 * of a card before its port 1); the list is made when the library is loaded.
 * A serial reference (serialRef) is what clSerialInit handed out; it stays valid
 * until clSerialClose. Every function but clSerialClose answers CL_ERR_NO_ERR or
 * one of the CL_ERR_ codes; a NULL buffer, count or result pointer, a reference the
 * library did not hand out and one closed since answer CL_ERR_INVALID_REFERENCE.
 * A serial line another handle owns answers CL_ERR_PORT_IN_USE; a transfer that
 * did not complete (time-out, camera gone, driver failure) CL_ERR_TIMEOUT.
 *
 * Thread-safety: thread-safe for different ports; the calls on one port are
 * serialised by the caller. Opening and closing ports are safe against each other. */
#ifndef NUVGRB_CLSERZNT_H
#define NUVGRB_CLSERZNT_H

#define CL_ERR_NO_ERR 0
#define CL_ERR_BUFFER_TOO_SMALL (-10001)
#define CL_ERR_MANU_DOES_NOT_EXIST (-10002)
#define CL_ERR_PORT_IN_USE (-10003)
#define CL_ERR_TIMEOUT (-10004)
#define CL_ERR_INVALID_INDEX (-10005)
#define CL_ERR_INVALID_REFERENCE (-10006)
#define CL_ERR_ERROR_NOT_FOUND (-10007)
#define CL_ERR_BAUD_RATE_NOT_SUPPORTED (-10008)
#define CL_ERR_OUT_OF_MEMORY (-10009)
#define CL_ERR_UNABLE_TO_LOAD_DLL (-10098)
#define CL_ERR_FUNCTION_NOT_FOUND (-10099)

/* Baud-rate bits of clGetSupportedBaudRates and clSetBaudRate. */
#define CL_BAUDRATE_9600 1u
#define CL_BAUDRATE_19200 2u
#define CL_BAUDRATE_38400 4u
#define CL_BAUDRATE_57600 8u
#define CL_BAUDRATE_115200 16u
#define CL_BAUDRATE_230400 32u
#define CL_BAUDRATE_460800 64u
#define CL_BAUDRATE_921600 128u

#define CLSERZNT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the port's receive buffer. */
CLSERZNT_API int clFlushPort(void* serialRef);
/* No texts: always CL_ERR_ERROR_NOT_FOUND, touching nothing. */
CLSERZNT_API int clGetErrorText(const char* manuName, int errorCode, char* errorText,
                                unsigned int* errorTextSize);
/* "Zentak" and version 3 (API 1.1). *bufferSize below 7 or a NULL name: the
 * needed size in *bufferSize and CL_ERR_BUFFER_TOO_SMALL. version may be NULL. */
CLSERZNT_API int clGetManufacturerInfo(char* manufacturerName, unsigned int* bufferSize,
                                       unsigned int* version);
/* Received bytes waiting. */
CLSERZNT_API int clGetNumBytesAvail(void* serialRef, unsigned int* numBytes);
CLSERZNT_API int clGetNumSerialPorts(unsigned int* numSerialPorts);
/* "TessaviewExpress slot N port P" or "Tessaview slot N port 0" (CardBus card). Too
 * small a buffer or a NULL portID: the needed size with its terminator in
 * *bufferSize and CL_ERR_BUFFER_TOO_SMALL. */
CLSERZNT_API int clGetSerialPortIdentifier(unsigned int serialIndex, char* portID,
                                           unsigned int* bufferSize);
/* The CL_BAUDRATE_ bits of 9600 to 115200 baud. */
CLSERZNT_API int clGetSupportedBaudRates(void* serialRef, unsigned int* baudRates);
/* Closes the port's card handle, which gives its serial line back. */
CLSERZNT_API void clSerialClose(void* serialRef);
/* Opens the port on a card handle of its own and claims its serial line:
 * CL_ERR_PORT_IN_USE when it is open already or another handle owns the line. */
CLSERZNT_API int clSerialInit(unsigned int serialIndex, void** serialRefPtr);
/* Up to *numBytes bytes within serialTimeout ms (0 keeps the port's time-outs);
 * *numBytes receives the count read. Fewer bytes than asked is success; none is
 * CL_ERR_TIMEOUT. */
CLSERZNT_API int clSerialRead(void* serialRef, char* buffer, unsigned int* numBytes,
                              unsigned int serialTimeout);
/* *bufferSize bytes within serialTimeout ms for the whole write, which also
 * becomes the port's write time-out; 0 uses the port's write time-outs, which
 * bound each 256-byte block on its own. *bufferSize receives the count written,
 * also when the time-out ended the write early with CL_ERR_TIMEOUT. */
CLSERZNT_API int clSerialWrite(void* serialRef, char* buffer, unsigned int* bufferSize,
                               unsigned int serialTimeout);
/* A CL_BAUDRATE_ bit up to CL_BAUDRATE_115200, or a rate in baud. */
CLSERZNT_API int clSetBaudRate(void* serialRef, unsigned int baudRate);

#ifdef __cplusplus
}
#endif

#endif /* NUVGRB_CLSERZNT_H */
