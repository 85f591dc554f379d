window.libA = 1;
