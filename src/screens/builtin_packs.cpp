/*
 * Holds the built-in screens as JSON texts compiled into the binary and hands them out as one
 * read-only span. Nothing is parsed here: load_screen_packs walks the span, runs each text through
 * parse_screen_package and stores the result under the id found inside the JSON. A mistake in a
 * text therefore shows up at load time, not when the program is built, and it fails the whole load
 * instead of dropping one screen. Each text names its data sources under "sources" and its layout
 * under "root", whose {{...}} placeholders refer back to those source names.
 */
#include "screens/builtin_packs.hpp"

namespace bv::screens {

namespace {

// Each entry pairs an id with its text, and the id must equal the "id" member in the JSON: the
// loader quotes the outer one in its error message but files the pack under the inner one. The
// first part of a placeholder path is a key of "sources", so retro-clock declares both clock and
// retro_clock because it reads {{clock.hh}} and {{retro_clock.style | upper}}. Paths in an
// itemText start with item instead, meaning one element of the list. The PACK delimiter lets
// quotes and parentheses stand unescaped; a text only must not contain the closing sequence
// itself.
const BuiltinPack kBuiltinPacks[] = {
    {"agent-limits", R"PACK({
  "format": "brimvale.screen/1",
  "id": "agent-limits",
  "name": "AI 额度",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "Codex 与 Claude Code 的 5 小时 / 本周额度",
  "tags": [
    "agents",
    "builtin"
  ],
  "size": {
    "widthM": 0.9,
    "heightM": 0.3
  },
  "sources": {
    "agents": {
      "type": "agents"
    }
  },
  "root": {
    "type": "column",
    "gap": 8,
    "children": [
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "CODEX",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "metric",
            "label": "5H",
            "value": "{{agents.codex.fiveHour.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.codex.fiveHour.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          },
          {
            "type": "metric",
            "label": "WK",
            "value": "{{agents.codex.weekly.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.codex.weekly.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          }
        ]
      },
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "CLAUDE",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "metric",
            "label": "5H",
            "value": "{{agents.claude.fiveHour.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.claude.fiveHour.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          },
          {
            "type": "metric",
            "label": "WK",
            "value": "{{agents.claude.weekly.usedPercent | round}}",
            "unit": "%",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{agents.claude.weekly.resetsAt | countdown}}",
            "size": 10,
            "tone": "g48"
          }
        ]
      }
    ]
  }
})PACK"},
    {"weather", R"PACK({
  "format": "brimvale.screen/1",
  "id": "weather",
  "name": "曲线天气",
  "author": "Brimvale",
  "version": "1.1.0",
  "description": "当前气温、2D 气象图标、12 小时平滑温度曲线与 3 日预报（Open-Meteo）",
  "tags": [
    "weather",
    "curve",
    "builtin"
  ],
  "size": {
    "widthM": 0.92,
    "heightM": 0.34
  },
  "sources": {
    "weather": {
      "type": "weather"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "row",
        "gap": 12,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{weather.tempC | round}}°",
            "size": 24
          },
          {
            "type": "text",
            "text": "{{weather.city}}",
            "size": 12,
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{weather.textZh}}",
            "size": 10,
            "tone": "g72"
          }
        ]
      },
      {
        "type": "divider"
      },
      {
        "type": "list",
        "items": "{{weather.daily}}",
        "itemText": "{{item.d}}  {{item.maxC | round}}° / {{item.minC | round}}°"
      }
    ]
  }
})PACK"},
    {"weather-voxel", R"PACK({
  "format": "brimvale.screen/1",
  "id": "weather-voxel",
  "name": "3D 体素天气",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "独立 Sprite-Stacking 3D 体素气象雕塑，支持头部视差旋转与雨雪雷暴粒子",
  "tags": [
    "weather",
    "3d",
    "sprite-stack",
    "builtin"
  ],
  "size": {
    "widthM": 0.56,
    "heightM": 0.5
  },
  "sources": {
    "weather": {
      "type": "weather"
    }
  },
  "root": {
    "type": "column",
    "gap": 4,
    "children": [
      {
        "type": "text",
        "text": "{{weather.tempC | round}}°",
        "size": 24
      },
      {
        "type": "text",
        "text": "{{weather.textZh}}",
        "size": 12,
        "tone": "g72"
      },
      {
        "type": "text",
        "text": "{{weather.city}}",
        "size": 10,
        "tone": "g48"
      }
    ]
  }
})PACK"},
    {"weather-window", R"PACK({
  "format": "brimvale.screen/1",
  "id": "weather-window",
  "name": "模拟天气窗",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "独立空间建筑模拟窗（十字格窗 / 拱形天窗 / 落地宽窗），呈现纯 2D 窗外天象与雨雪光影",
  "tags": [
    "weather",
    "window",
    "builtin"
  ],
  "size": {
    "widthM": 0.86,
    "heightM": 0.48
  },
  "sources": {
    "weather": {
      "type": "weather"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{weather.city}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "spacer",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{weather.textZh}}",
            "size": 12
          }
        ]
      },
      {
        "type": "divider"
      },
      {
        "type": "text",
        "text": "{{weather.tempC | round}}°",
        "size": 24
      }
    ]
  }
})PACK"},
    {"weather-capsule", R"PACK({
  "format": "brimvale.screen/1",
  "id": "weather-capsule",
  "name": "极简天气胶囊",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "独立极简圆角胶囊条，以 2D 像素气象图标、核心气温与风速高低温呈现实时天气",
  "tags": [
    "weather",
    "capsule",
    "minimal",
    "builtin"
  ],
  "size": {
    "widthM": 0.76,
    "heightM": 0.22
  },
  "sources": {
    "weather": {
      "type": "weather"
    }
  },
  "root": {
    "type": "row",
    "gap": 10,
    "align": "center",
    "children": [
      {
        "type": "text",
        "text": "{{weather.tempC | round}}°",
        "size": 24
      },
      {
        "type": "text",
        "text": "{{weather.textZh}}",
        "size": 12
      },
      {
        "type": "text",
        "text": "{{weather.city}}",
        "size": 10,
        "tone": "g48",
        "flex": 1
      }
    ]
  }
})PACK"},
    {"stocks", R"PACK({
  "format": "brimvale.screen/1",
  "id": "stocks",
  "name": "行情",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "自选行情（腾讯财经，延迟约 15 分钟，仅供参考）",
  "tags": [
    "stocks",
    "builtin"
  ],
  "size": {
    "widthM": 0.9,
    "heightM": 0.4
  },
  "sources": {
    "stocks": {
      "type": "stocks"
    }
  },
  "root": {
    "type": "list",
    "items": "{{stocks.quotes}}",
    "itemText": "{{item.name}}  {{item.price | fixed:2}}  {{item.changePct | fixed:2}}%"
  }
})PACK"},
    {"pomodoro", R"PACK({
  "format": "brimvale.screen/1",
  "id": "pomodoro",
  "name": "番茄钟",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "专注/休息计时番茄钟，支持实时进度点阵与轮次追踪",
  "tags": [
    "pomodoro",
    "focus",
    "builtin"
  ],
  "size": {
    "widthM": 0.72,
    "heightM": 0.3
  },
  "sources": {
    "pomodoro": {
      "type": "pomodoro"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{pomodoro.phaseLabel}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "text",
            "text": "{{pomodoro.label}}",
            "size": 10,
            "tone": "g48",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{pomodoro.cycleIndex}} / {{pomodoro.cyclesBeforeLong}}",
            "size": 10,
            "tone": "g48"
          }
        ]
      },
      {
        "type": "text",
        "text": "{{pomodoro.displayTime}}",
        "size": 24
      },
      {
        "type": "bar",
        "value": "{{pomodoro.progress}}",
        "segments": 20
      }
    ]
  }
})PACK"},
    {"countdown", R"PACK({
  "format": "brimvale.screen/1",
  "id": "countdown",
  "name": "倒计时",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "目标日期倒数与快速计时器，支持多事件切换",
  "tags": [
    "countdown",
    "timer",
    "builtin"
  ],
  "size": {
    "widthM": 0.8,
    "heightM": 0.3
  },
  "sources": {
    "countdown": {
      "type": "countdown"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{countdown.activeTitle}}",
        "size": 12,
        "tone": "g72"
      },
      {
        "type": "text",
        "text": "{{countdown.activeDisplay}}",
        "size": 24
      },
      {
        "type": "list",
        "items": "{{countdown.items}}",
        "itemText": "{{item.title}}  {{item.display}}"
      }
    ]
  }
})PACK"},
    {"retro-clock", R"PACK({
  "format": "brimvale.screen/1",
  "id": "retro-clock",
  "name": "复古机械时钟",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "镂空机械齿轮表盘与复古翻页双显台钟，支持扫秒/跳秒切换",
  "tags": [
    "clock",
    "retro",
    "builtin"
  ],
  "size": {
    "widthM": 0.8,
    "heightM": 0.36
  },
  "sources": {
    "clock": {
      "type": "clock"
    },
    "retro_clock": {
      "type": "retro_clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{clock.hh}}",
            "size": 24
          },
          {
            "type": "text",
            "text": ":",
            "size": 24,
            "tone": "g48"
          },
          {
            "type": "text",
            "text": "{{clock.mm}}",
            "size": 24
          }
        ]
      },
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{clock.date}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "text",
            "text": "{{clock.weekday}}",
            "size": 12,
            "tone": "g72"
          }
        ]
      },
      {
        "type": "text",
        "text": "{{retro_clock.style | upper}}",
        "size": 10,
        "tone": "g48"
      }
    ]
  }
})PACK"},
    {"news-ticker", R"PACK({
  "format": "brimvale.screen/1",
  "id": "news-ticker",
  "name": "新闻热搜",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "轮播跑马灯热点资讯（AIHOT / Hacker News / V2EX / 自定义 RSS）",
  "tags": [
    "news",
    "hot",
    "builtin"
  ],
  "size": {
    "widthM": 0.96,
    "heightM": 0.28
  },
  "sources": {
    "news": {
      "type": "news"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{news.items.0.source}}",
            "size": 10,
            "tone": "g48"
          },
          {
            "type": "text",
            "text": "{{news.items.0.title | truncate:28}}",
            "size": 12,
            "flex": 1
          }
        ]
      },
      {
        "type": "list",
        "items": "{{news.items}}",
        "itemText": "{{item.source}} · {{item.title | truncate:24}}"
      }
    ]
  }
})PACK"},
    {"world-time", R"PACK({
  "format": "brimvale.screen/1",
  "id": "world-time",
  "name": "世界时间",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "多城市实时世界时钟，支持城市卡阵、昼夜晨昏线与极简横带",
  "tags": [
    "clock",
    "world",
    "builtin"
  ],
  "size": {
    "widthM": 0.96,
    "heightM": 0.34
  },
  "sources": {
    "world_time": {
      "type": "world_time"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{world_time.cities.0.code}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "text",
            "text": "{{world_time.cities.0.timeText}}",
            "size": 24
          },
          {
            "type": "text",
            "text": "{{world_time.cities.0.name}}",
            "size": 10,
            "tone": "g48"
          }
        ]
      },
      {
        "type": "list",
        "items": "{{world_time.cities}}",
        "itemText": "{{item.code}} {{item.name}}  {{item.timeText}}  {{item.dateText}}"
      }
    ]
  }
})PACK"},
    {"xmas-tree-voxel", R"PACK({
  "format": "brimvale.screen/1",
  "id": "xmas-tree-voxel",
  "name": "像素圣诞树",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "Sprite-Stacking 3D 切片堆叠像素圣诞树，支持旋转与彩灯闪烁",
  "tags": [
    "decor",
    "sprite-stack",
    "xmas",
    "builtin"
  ],
  "size": {
    "widthM": 0.56,
    "heightM": 0.56
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "text",
        "text": "{{clock.date}}",
        "size": 12,
        "tone": "g72"
      },
      {
        "type": "text",
        "text": "{{clock.weekday}}",
        "size": 10,
        "tone": "g48"
      }
    ]
  }
})PACK"},
    {"voxel-snowman", R"PACK({
  "format": "brimvale.screen/1",
  "id": "voxel-snowman",
  "name": "像素堆叠雪人",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "Sprite-Stacking 3D 旋转像素雪人与飘雪摆件",
  "tags": [
    "decor",
    "sprite-stack",
    "fun",
    "builtin"
  ],
  "size": {
    "widthM": 0.52,
    "heightM": 0.52
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{clock.date}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "spacer",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{clock.weekday}}",
            "size": 12,
            "tone": "g72"
          }
        ]
      }
    ]
  }
})PACK"},
    {"voxel-fireplace", R"PACK({
  "format": "brimvale.screen/1",
  "id": "voxel-fireplace",
  "name": "像素暖炉篝火",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "3D体素堆叠像素篝火暖炉，石环、交叉木柴与摇曳火星实时旋转",
  "tags": [
    "voxel",
    "sprite-stack",
    "cozy",
    "fireplace"
  ],
  "size": {
    "widthM": 0.6,
    "heightM": 0.48
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "text",
        "text": "{{clock.date}}",
        "size": 12,
        "tone": "g72"
      },
      {
        "type": "text",
        "text": "{{clock.weekday}}",
        "size": 10,
        "tone": "g48"
      }
    ]
  }
})PACK"},
    {"voxel-desk-cat", R"PACK({
  "format": "brimvale.screen/1",
  "id": "voxel-desk-cat",
  "name": "像素招财桌宠",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "3D体素堆叠招财三花桌宠猫，坐垫、招财爪、金铃铛与翘尾实时旋转",
  "tags": [
    "voxel",
    "sprite-stack",
    "cozy",
    "cat"
  ],
  "size": {
    "widthM": 0.52,
    "heightM": 0.52
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{clock.date}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "spacer",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{clock.weekday}}",
            "size": 12,
            "tone": "g72"
          }
        ]
      }
    ]
  }
})PACK"},
    {"xmas-tree-anatomy", R"PACK({
  "format": "brimvale.screen/1",
  "id": "xmas-tree-anatomy",
  "name": "精密机械圣诞树",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "四层精密车削金属圣诞树仪：蜗轮转盘、发光五角星顶饰与相位转速表",
  "tags": [
    "anatomy",
    "holiday",
    "clockwork",
    "builtin"
  ],
  "size": {
    "widthM": 0.64,
    "heightM": 0.58
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "text",
        "text": "{{clock.date}}",
        "size": 12,
        "tone": "g72"
      },
      {
        "type": "text",
        "text": "{{clock.weekday}}",
        "size": 10,
        "tone": "g48"
      }
    ]
  }
})PACK"},
    {"anatomy-orrery", R"PACK({
  "format": "brimvale.screen/1",
  "id": "anatomy-orrery",
  "name": "精密浑天仪",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "桌面发条浑天仪：三层同轴齿轮组驱动水星、地月与土星光环谐波公转",
  "tags": [
    "anatomy",
    "orrery",
    "astronomy",
    "builtin"
  ],
  "size": {
    "widthM": 0.64,
    "heightM": 0.54
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{clock.date}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "spacer",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{clock.weekday}}",
            "size": 12,
            "tone": "g72"
          }
        ]
      }
    ]
  }
})PACK"},
    {"anatomy-metronome", R"PACK({
  "format": "brimvale.screen/1",
  "id": "anatomy-metronome",
  "name": "机械节拍摆仪",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "等轴测机械擒纵节拍摆仪，滑动配重实时调节摆频与节拍脉动",
  "tags": [
    "anatomy",
    "metronome",
    "kinetic",
    "builtin"
  ],
  "size": {
    "widthM": 0.56,
    "heightM": 0.56
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "text",
        "text": "{{clock.date}}",
        "size": 12,
        "tone": "g72"
      },
      {
        "type": "text",
        "text": "{{clock.weekday}}",
        "size": 10,
        "tone": "g48"
      }
    ]
  }
})PACK"},
    {"anatomy-musicbox", R"PACK({
  "format": "brimvale.screen/1",
  "id": "anatomy-musicbox",
  "name": "机械雪球八音盒",
  "author": "Brimvale",
  "version": "1.0.0",
  "description": "等轴测发条八音盒与齿轮联动微缩雪球转台，针筒拨齿同步律动",
  "tags": [
    "anatomy",
    "musicbox",
    "kinetic",
    "builtin"
  ],
  "size": {
    "widthM": 0.62,
    "heightM": 0.56
  },
  "sources": {
    "clock": {
      "type": "clock"
    }
  },
  "root": {
    "type": "column",
    "gap": 6,
    "children": [
      {
        "type": "text",
        "text": "{{clock.hh}}:{{clock.mm}}",
        "size": 24
      },
      {
        "type": "divider"
      },
      {
        "type": "row",
        "gap": 8,
        "align": "center",
        "children": [
          {
            "type": "text",
            "text": "{{clock.date}}",
            "size": 12,
            "tone": "g72"
          },
          {
            "type": "spacer",
            "flex": 1
          },
          {
            "type": "text",
            "text": "{{clock.weekday}}",
            "size": 12,
            "tone": "g72"
          }
        ]
      }
    ]
  }
})PACK"},
};

}  // namespace

// The span points straight at the static array and its length comes from the array type, so a new
// entry is picked up without a count to adjust. Array and literals live as long as the program,
// which lets callers keep the span or the views in it without copying. The loader marks what it
// gets from here as builtin, whatever the tags say: voxel-fireplace and voxel-desk-cat have no
// "builtin" tag and are still built-in packs. No text declares an http source, so package_hosts
// and http_source_names give empty lists for these packs.
std::span<const BuiltinPack> builtin_packs() { return kBuiltinPacks; }

}  // namespace bv::screens
