// simax
