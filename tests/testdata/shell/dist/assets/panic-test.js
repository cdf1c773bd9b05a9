window.__QUARVELIN_BRIDGE__.invoke("throw_in_thread");
