/*
 * Binds the host before OnCreate and unbinds it after OnDestroy, so both handlers can use it.
 */
#include "tray/CWind.h"

void CWind::Create(WindowHost& host) {
    m_Host = &host;
    OnCreate();
}

void CWind::Destroy() {
    if (m_Host == nullptr) return;
    OnDestroy();
    m_Host = nullptr;
}
